#include <unistd.h>

#include <cstdio>
#include <limits>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Server/Server.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Tunnel/TunnelRunner.hpp"
#include "bases/Tunnel/TunnelThread.hpp"
#include "bases/Utils/AvailablePort.hpp"
#include "bases/Utils/Clipboard.hpp"
#include "bases/Utils/LinkFile.hpp"
#include "bases/Utils/QrCode.hpp"
#include "core/Core.hpp"
#include "core/ShareFlow.hpp"

namespace pwg {

namespace {

int clampToInt(long long value) {
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// The link as a QR code under the printed link, in colours of its own on a
// terminal so that it reads the same on dark and light themes.
void printQrCode(const std::string& link) {
    const bool terminal = ::isatty(::fileno(humanOutput())) == 1;
    for (const auto& line : qrHalfBlockLines(QrCode::encode(link), terminal)) flushPrint(line);
    flushPrint();
}

// Prints the link and what the sharer should do next.
void announceLink(const ShareRequest& request, const std::string& link) {
    flushPrint("Please share the link below with the person you'd like to share the file with.");
    flushPrint(link);
    flushPrint();
    if (request.qr) printQrCode(link);
    copy2Clipboard(link);
    if (request.authPassword) {
        flushPrint("Authentication enabled - Username: " + request.authUser);
        flushPrint();
    }
    flushPrint("Please keep the application running so the recipient can download the file.");
    if (isCLIMode()) flushPrint("Press Ctrl+C to terminate the program when done.");
    flushPrint();
}

// While the share runs, tells the sharer what becomes of the tunnel: lost,
// restored (with the new link when its address changed), or given up, which
// ends the share.
TunnelEvents tunnelNotices(const PreparedShare& share, std::string link,
                           const std::string& tunnelType, std::shared_ptr<Server> server) {
    return {
        .lost = [] { flushPrint("Tunnel connection lost, reconnecting…"); },
        .restored =
            [&share, link, tunnelType](const std::string& url) mutable {
                const std::string newLink = TunnelRunner::endpointFor(url).link + share.uid;
                if (newLink == link) {
                    flushPrint("Tunnel connection restored; the link still works.");
                    return;
                }
                link = newLink;
                flushPrint(
                    "Tunnel connection restored at a new address; please share this link "
                    "instead:");
                flushPrint(link);
                flushPrint();
                if (share.request.qr) printQrCode(link);
                copy2Clipboard(link);
                const LinkFileRequest linkFile{share.request.json, share.request.file,
                                               share.request.upload};
                if (auto writer = getJSONWriter(linkFile, share.size, link, tunnelType))
                    (*writer)();
            },
        .failed =
            [server](const std::string& reason) {
                flushPrint(reason);
                server->shutdown();
            },
    };
}

// Serves the file until the limit, the time-out or Ctrl+C ends the share, or
// until the tunnel is lost for good (a ConnectionError).
void serve(const PreparedShare& share, std::uint16_t port, const std::string& domain,
           TunnelRunner& runner, const std::string& link, const std::string& tunnelType) {
    const ShareRequest& request = share.request;
    HandlerClass handlerClass = handlerClassOf<DownloadHandler>();
    WebRTCManagerClass webRTCManagerClass = webRTCManagerClassOf<WebRTCManager>();
    std::optional<std::string> authUser;
    if (request.authPassword) authUser = request.authUser;
    try {
        auto server =
            createServer(port, share.directory.empty() ? "." : share.directory, share.fileName,
                         share.uid, domain, std::move(handlerClass), std::move(webRTCManagerClass),
                         clampToInt(request.maxDownloads), clampToInt(request.timeout), authUser,
                         request.authPassword, !request.forceRelay);
        runner.setTunnelEvents(tunnelNotices(share, link, tunnelType, server));
        struct ForgetNotices {
            TunnelRunner& runner;
            ~ForgetNotices() { runner.setTunnelEvents({}); }
        } forget{runner};
        server->start();
    } catch (const UserInterrupt&) {
        printInterruptMessage();
    }
    if (auto failure = runner.tunnelFailure()) throw ConnectionError(*failure);
}

}  // namespace

int runPeerToPeerShare(const PreparedShare& share) {
    const ShareRequest& request = share.request;
    std::optional<int> wantedPort;
    if (request.port) wantedPort = clampToInt(*request.port);
    const auto port = static_cast<std::uint16_t>(getAvailablePort(wantedPort));

    auto runner = tunnelRunnerClass()(share.size);
    TunnelScope scope(*runner);
    const std::string tunnelType = runner->getTunnelType();
    if (tunnelType != "default") flushPrint("Using tunnel: " + tunnelType);
    flushPrint("Establishing tunnel connection...");
    flushPrint();

    const TunnelEndpoint endpoint = runner->start(port);
    const std::string link = endpoint.link + share.uid;
    announceLink(request, link);

    const LinkFileRequest linkFile{request.json, request.file, request.upload};
    if (auto writer = getJSONWriter(linkFile, share.size, link, tunnelType)) (*writer)();

    serve(share, port, endpoint.domain, *runner, link, tunnelType);
    return 0;
}

}  // namespace pwg
