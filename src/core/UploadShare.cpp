#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bases/Content/SealedFile.hpp"
#include "bases/Content/ShareKey.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Kernel/Privacy.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Utils/LinkFile.hpp"
#include "core/Get/ShareLink.hpp"
#include "core/Share.hpp"
#include "core/ShareFlow.hpp"
#include "core/TunnelRunnerChoice.hpp"
#include "core/UploadStrategy.hpp"

namespace pwg {

namespace {

constexpr const char* SERVER_REFUSED_PREFIX = "Server temporarily cannot process this file";

const Logger& uploadLogger() {
    static const Logger logger = getLogger("Core");
    return logger;
}

// An end-to-end encrypted upload sends the sealed stream alone: the file is
// sealed into a folder of this user's first, under a neutral name, and the
// share points there while it uploads (the pull serves it from there too).
// The link the service gives gets the key as its fragment.
class SealedUpload {
  public:
    explicit SealedUpload(PreparedShare& share)
        : share_(share), original_(share), key_(ShareKey::generate()) {
        std::string folder = (std::filesystem::temp_directory_path() / "pwg-e2e-XXXXXX").string();
        if (!::mkdtemp(folder.data()))
            throw OSError("Cannot make a private folder for the encrypted file: " +
                          std::string(std::strerror(errno)));
        folder_ = folder;
        flushPrint("Encrypting " + share.fileName + " end to end before it leaves...");
        const std::filesystem::path sealed = folder_ / SEALED_NAME;
        const std::uint64_t length =
            sealFile(share.request.file, sealed, key_,
                     {.name = share.fileName, .type = "application/octet-stream"});
        share.request.file = sealed.string();
        share.directory = folder_;
        share.fileName = SEALED_NAME;
        share.size = length;
    }
    ~SealedUpload() {
        share_ = original_;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    SealedUpload(const SealedUpload&) = delete;
    SealedUpload& operator=(const SealedUpload&) = delete;

    // The service's link with the key; kept out of every report.
    std::string link(const std::string& served) const {
        const std::string full = served + "#" + shareKeyText(key_);
        keepOutOfReports({full, shareKeyText(key_)});
        return full;
    }
    // What the upload's own lines do not say: how the link can be opened.
    static void explain(const std::string& link) {
        flushPrint(
            "The file is end-to-end encrypted: the service stores only ciphertext, and "
            "its own download page cannot open this link.");
        flushPrint("The recipient downloads and decrypts it with: pwg get '" + link + "'");
        flushPrint();
    }
    const PreparedShare& original() const { return original_; }

  private:
    static constexpr const char* SEALED_NAME = "encrypted";
    PreparedShare& share_;
    PreparedShare original_;
    ShareKey key_;
    std::filesystem::path folder_;
};

// The link out: with the key when the upload was sealed.
void publishUpload(UploadStrategy& strategy, UploadResult& result, const SealedUpload* sealed) {
    if (sealed) {
        std::lock_guard lock(result.mutex);
        if (result.link) result.link = sealed->link(*result.link);
    }
    strategy.publish(result);
    if (sealed && result.link) SealedUpload::explain(*result.link);
}

// Announces the upload and, when the service accepts it, performs it. A
// refusal is reported here and gives nothing; an error is reported and goes
// on to the top level.
std::shared_ptr<UploadResult> doUpload(UploadStrategy& strategy, const PreparedShare& share,
                                       const std::optional<std::string>& link = std::nullopt) {
    try {
        const auto response =
            strategy.tell(share.uid, share.request.file, *share.request.upload, link);
        if (response.is_object() && response.value("success", false) == true)
            return strategy.execute(response, share.request.file);
        std::string message = "Unknown error";
        if (response.is_object() && response.contains("message") && response["message"].is_string())
            message = response["message"].get<std::string>();
        sendException(uploadLogger(), message, std::nullopt, SERVER_REFUSED_PREFIX);
        return nullptr;
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        sendException(uploadLogger(), e, std::nullopt, SERVER_REFUSED_PREFIX);
        throw;
    }
}

void writeLinkFile(const Share& owner, const PreparedShare& share, const std::string& link,
                   const std::string& tunnelType) {
    const LinkFileRequest linkFile{share.request.json, share.request.file, share.request.upload,
                                   owner.featureManager().user(), share.entryCount};
    if (auto writer = getJSONWriter(linkFile, share.size, link, tunnelType)) (*writer)();
}

std::string messageOf(const std::shared_ptr<UploadResult>& result, const char* otherwise) {
    if (!result) return otherwise;
    std::lock_guard lock(result->mutex);
    return result->message.value_or(otherwise);
}

// The pull attempt: the tunnel, the announcement with the link, and the local
// server until the service has fetched the file. Never falls back.
int runPullAttempt(Share& owner, UploadStrategy& strategy, const PreparedShare& share,
                   const SealedUpload* sealed) {
    const std::uint16_t port = choosePort(share.request);
    auto runner = owner.tunnelRunnerClass()(share.size);
    TunnelScope scope(*runner);
    const std::string tunnelType = runner->getTunnelType();
    const TunnelEndpoint endpoint = owner.startTunnel(*runner, port);
    const std::string link = endpoint.link + share.uid;

    const auto result = doUpload(strategy, share, link);
    if (!result || !result->success || !result->requestHandler) {
        const std::string message = messageOf(result, result ? "Upload failed" : "Unknown error");
        flushPrint("Upload failed: " + message);
        sendException(uploadLogger(), result ? message : "Upload failed");
        return 1;
    }
    // Only the service uses this link: a tunnel that comes back needs no new
    // announcement, and one lost for good ends the serving.
    const bool finished = owner.serve({.port = port,
                                       .published = {.domain = endpoint.domain,
                                                     .link = link,
                                                     .tunnelType = tunnelType,
                                                     .listenAddress = std::nullopt},
                                       .runner = runner.get(),
                                       .handlerClass = *result->requestHandler,
                                       .linkForRecipient = false});
    if (!finished) return 0;
    std::optional<std::string> publishedLink;
    {
        std::lock_guard lock(result->mutex);
        if (result->success && result->link) publishedLink = result->link;
    }
    if (publishedLink) {
        publishUpload(strategy, *result, sealed);
        std::lock_guard lock(result->mutex);
        writeLinkFile(owner, sealed ? sealed->original() : share, *result->link, tunnelType);
    }
    return 0;
}

}  // namespace

int runUploadShare(Share& owner) {
    // A retry draws a new uid for the whole share.
    PreparedShare& share = owner.prepared();
    auto& settings = SettingsGetter::getInstance();
    const auto* upload = settings.addonsManager().getAddonInterface<UploadAddonInterface>("Upload");
    const UploadStrategyFactory* factory = upload ? &upload->createUploadStrategy : nullptr;
    if (!factory || !*factory) {
        flushPrintError("Error: Upload functionality requires Upload addon (addons/Upload)");
        return 1;
    }
    const std::string accountKey =
        owner.featureManager().user().serialNumber.value_or(std::string());
    std::unique_ptr<UploadStrategy> strategy = (*factory)(accountKey, std::nullopt);

    // Sealed once for every attempt; a retry's new uid does not change the stream.
    std::optional<SealedUpload> sealed;
    if (share.request.e2e) sealed.emplace(share);
    const SealedUpload* sealedUpload = sealed ? &*sealed : nullptr;

    std::shared_ptr<UploadResult> last;
    while (strategy) {
        if (strategy->requireServer()) return runPullAttempt(owner, *strategy, share, sealedUpload);

        last = doUpload(*strategy, share);
        if (last && last->success && last->link) {
            publishUpload(*strategy, *last, sealedUpload);
            writeLinkFile(owner, sealed ? sealed->original() : share, *last->link, "default");
            return 0;
        }
        strategy = strategy->createFallbackStrategy();
        const char* noRetry = std::getenv("UPLOAD_NO_RETRY");
        if (strategy && !(noRetry && std::strcmp(noRetry, "True") == 0)) {
            share.uid = generateUid();
            flushPrint("Retrying...");
            flushPrint();
            continue;
        }
        break;
    }
    sendException(uploadLogger(), messageOf(last, "Upload failed"));
    return 1;
}

}  // namespace pwg
