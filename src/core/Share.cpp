#include "core/Share.hpp"

#include <limits>
#include <mutex>

#include "bases/Content/FileContent.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Privacy.hpp"
#include "bases/Server/Server.hpp"
#include "bases/Settings/Constants.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Utils/FileDigest.hpp"
#include "bases/Utils/LanAddress.hpp"
#include "bases/Utils/LinkFile.hpp"
#include "core/Core.hpp"

namespace pwg {

namespace {

int clampToInt(long long value) {
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

LinkFileRequest linkFileOf(const PreparedShare& share, const User& user) {
    return {share.request.json, share.request.file, share.request.upload, user, share.entryCount};
}

}  // namespace

// The file's SHA-256 for the sharer, the link file and scripts, once both it
// and the link are known: the digest of a small file is ready before the
// tunnel, that of a large one long after the link.
class Share::Digest {
  public:
    explicit Digest(const Share& share) : share_(share) {}

    std::optional<std::string> sha256() const {
        std::lock_guard lock(mutex_);
        return sha256_;
    }

    // The link is out and the link file written (with the digest when
    // `linkFileHasDigest`).
    void linkShown(const std::string& link, const std::string& tunnelType, bool linkFileHasDigest) {
        std::lock_guard lock(mutex_);
        link_ = link;
        tunnelType_ = tunnelType;
        linkFileHasDigest_ = linkFileHasDigest;
        if (result_) announce();
    }

    // The server tells the page the digest once it is known.
    void attachServer(const std::shared_ptr<Server>& server) {
        std::lock_guard lock(mutex_);
        server_ = server;
        if (sha256_) server->setFileSha256(*sha256_);
    }

    void linkChanged(const std::string& link) {
        std::lock_guard lock(mutex_);
        link_ = link;
    }

    void done(const FileDigest::Result& result) {
        std::lock_guard lock(mutex_);
        result_ = result;
        if (!result.sha256.empty()) {
            sha256_ = result.sha256;
            if (auto server = server_.lock()) server->setFileSha256(*sha256_);
        }
        if (link_) announce();
    }

  private:
    void announce() {
        share_.report(share_event::DigestComputed{
            .sha256 = result_->sha256, .seconds = result_->seconds, .error = result_->error});
        if (result_->sha256.empty()) return;
        const auto& json = share_.prepared().request.json;
        if (linkFileHasDigest_ || !json || isStandardOutput(*json)) return;
        if (auto writer =
                getJSONWriter(linkFileOf(share_.prepared(), share_.featureManager().user()),
                              share_.prepared().size, *link_, tunnelType_, sha256_))
            (*writer)();
    }

    const Share& share_;
    mutable std::mutex mutex_;
    std::optional<std::string> link_;
    std::string tunnelType_;
    bool linkFileHasDigest_ = false;
    std::optional<FileDigest::Result> result_;
    std::optional<std::string> sha256_;
    std::weak_ptr<Server> server_;
};

Share::Share(PreparedShare prepared, ShareServices services,
             std::shared_ptr<ShareObserver> observer)
    : prepared_(std::move(prepared)),
      services_(std::move(services)),
      observer_(std::move(observer)),
      digest_(std::make_unique<Digest>(*this)) {}

Share::~Share() = default;

void Share::report(const ShareEvent& event) const {
    if (observer_) observer_->onShareEvent(event);
}

TunnelEndpoint Share::startTunnel(TunnelRunner& runner, std::uint16_t port) {
    const std::string tunnelType = runner.getTunnelType();
    report(share_event::TunnelStarting{tunnelType});
    const TunnelEndpoint endpoint = runner.start(port);
    report(share_event::TunnelReady{.tunnelType = tunnelType,
                                    .server = endpoint.domain,
                                    .interfaceName = std::nullopt,
                                    .listenAddress = std::nullopt});
    return endpoint;
}

// While the share runs, tells what becomes of the tunnel: lost, restored
// (with the new link when its address changed), or given up, which ends the
// share.
TunnelEvents Share::tunnelEvents(const ServeOptions& options, std::shared_ptr<Server> server) {
    const std::string tunnelType = options.published.tunnelType;
    return {
        .lost = [this, tunnelType] { report(share_event::TunnelLost{tunnelType}); },
        .restored =
            [this, tunnelType, forRecipient = options.linkForRecipient,
             link = options.published.link](const std::string& url) mutable {
                const TunnelEndpoint endpoint = TunnelRunner::endpointFor(url);
                const std::string newLink = endpoint.link + prepared_.uid;
                keepOutOfReports({newLink, endpoint.domain});
                const bool changed = forRecipient && newLink != link;
                if (changed) {
                    link = newLink;
                    digest_->linkChanged(link);
                }
                report(share_event::TunnelRestored{.tunnelType = tunnelType,
                                                   .server = endpoint.domain,
                                                   .link = link,
                                                   .linkChanged = changed});
                if (!changed) return;
                if (auto writer =
                        getJSONWriter(linkFileOf(prepared_, featureManager().user()),
                                      prepared_.size, link, tunnelType, digest_->sha256()))
                    (*writer)();
            },
        .failed =
            [this, server](const std::string& reason) {
                report(share_event::TunnelFailed{reason});
                server->shutdown();
            },
    };
}

bool Share::serve(const ServeOptions& options) {
    const ShareRequest& request = prepared_.request;
    HandlerClass handlerClass = options.handlerClass;
    WebRTCManagerClass webRTCManagerClass = webRTCManagerClassOf<WebRTCManager>();
    // Downloads through a tunnel are accounted (usage of the tunnel, analytics
    // events), the service's fetch of a pull upload too. A share on the local
    // network uses no tunnel to bill, and its domain is the sharer's own
    // address, which no report may carry.
    if (options.runner) {
        keepOutOfReports({options.published.link, options.published.domain});
        handlerClass = services_.classHooks.getDownloadHandlerClass(std::move(handlerClass));
        webRTCManagerClass =
            services_.classHooks.getWebRTCManagerClass(std::move(webRTCManagerClass));
    }
    // On the local network the link is a direct path already, and far faster than a data
    // channel: the page downloads over it unless the recipient's link says ?webrtc=on.
    const bool pageTriesWebRTC = !request.forceRelay && !options.published.listenAddress;
    const auto& settings = SettingsGetter::getInstance();
    ServerOptions serverOptions{
        .content = prepared_.content
                       ? prepared_.content
                       : FileContent::open(prepared_.directory.empty()
                                               ? std::filesystem::path(prepared_.fileName)
                                               : prepared_.directory / prepared_.fileName),
        .uid = prepared_.uid,
        .domain = options.published.domain,
        .port = options.port,
        .listenAddress = options.published.listenAddress,
        .handlerClass = std::move(handlerClass),
        .webRTCManagerClass = std::move(webRTCManagerClass),
        .maxDownloads = clampToInt(request.maxDownloads),
        .timeout = clampToInt(request.timeout),
        .authPassword = request.authPassword,
        .enableWebRTC = pageTriesWebRTC,
        .pageSwitches = PageSwitches::fromEnvironment(),
    };
    if (request.authPassword) serverOptions.authUser = request.authUser;
    if (settings.baseDir()) serverOptions.staticFolder = *settings.baseDir() / DEFAULT_STATIC_ROOT;
    bool finished = true;
    try {
        auto server = createServer(std::move(serverOptions));
        server->transfers().setObserver(observer_);
        digest_->attachServer(server);
        struct ForgetTunnelEvents {
            TunnelRunner* runner;
            ~ForgetTunnelEvents() {
                if (runner) runner->setTunnelEvents({});
            }
        } forget{options.runner};
        if (options.runner) options.runner->setTunnelEvents(tunnelEvents(options, server));
        server->start();
    } catch (const UserInterrupt&) {
        printInterruptMessage();
        finished = false;
    }
    if (options.runner)
        if (auto failure = options.runner->tunnelFailure()) throw ConnectionError(*failure);
    return finished;
}

void Share::publish(const Published& published) {
    report(share_event::LinkReady{published.link});
    const auto sha256 = digest_->sha256();
    if (auto writer = getJSONWriter(linkFileOf(prepared_, featureManager().user()), prepared_.size,
                                    published.link, published.tunnelType, sha256))
        (*writer)();
    digest_->linkShown(published.link, published.tunnelType, sha256.has_value());
}

int Share::runPeerToPeer() {
    const ShareRequest& request = prepared_.request;
    // A share on the local network learns its address before anything starts.
    std::optional<LanAddress> lan;
    if (request.lan) lan = chooseLanAddress(request.lan->empty() ? std::nullopt : request.lan);
    const std::uint16_t port = choosePort(request);

    // Hashing starts with the share and runs beside the tunnel's start; it
    // is cancelled when the share ends first.
    std::optional<FileDigest> fileDigest;
    auto digestDone = [this](const FileDigest::Result& result) { digest_->done(result); };
    if (prepared_.content)
        fileDigest.emplace(
            [content = prepared_.content](std::uint64_t offset, std::span<char> buffer) {
                return content->read(offset, buffer);
            },
            std::move(digestDone));
    else
        fileDigest.emplace(request.file, std::move(digestDone));

    if (lan) {
        Published published;
        published.domain = lan->urlHost() + ":" + std::to_string(port);
        published.link = "http://" + published.domain + "/" + prepared_.uid;
        published.tunnelType = "lan";
        published.listenAddress = lan->address;
        report(share_event::TunnelReady{.tunnelType = published.tunnelType,
                                        .server = published.domain,
                                        .interfaceName = lan->interfaceName,
                                        .listenAddress = lan->address});
        publish(published);
        serve({.port = port, .published = published});
        return 0;
    }

    auto runner = tunnelRunnerClass()(prepared_.size);
    TunnelScope scope(*runner);
    const TunnelEndpoint endpoint = startTunnel(*runner, port);
    const Published published{.domain = endpoint.domain,
                              .link = endpoint.link + prepared_.uid,
                              .tunnelType = runner->getTunnelType(),
                              .listenAddress = std::nullopt};
    publish(published);
    serve({.port = port, .published = published, .runner = runner.get()});
    return 0;
}

}  // namespace pwg
