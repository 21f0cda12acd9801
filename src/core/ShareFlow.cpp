#include "core/ShareFlow.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Settings/Constants.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "core/Core.hpp"

namespace pwg {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view UID_ALPHABET =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The upload checks; false after printing why the upload cannot be made.
bool uploadAllowed() {
    auto& settings = SettingsGetter::getInstance();
    if (!settings.hasUploadSupport()) {
        flushPrint("Error: Upload functionality requires Upload addon (addons/Upload)");
        return false;
    }
    auto& featureManager = settings.getFeatureManager();
    if (!featureManager.allowUpload()) {
        flushPrint(featureManager.getUploadUnavailableMessage());
        return false;
    }
    return true;
}

}  // namespace

ShareRequest ShareRequest::fromArgs(const ParsedArgs& args) {
    ShareRequest request;
    auto file = args.getOptional<std::string>("file");
    if (!file)
        throw Error("No file was given to share. Name the file, for example: pwg share report.pdf");
    request.file = std::move(*file);
    request.upload = args.getOptional<std::string>("upload");
    request.port = args.getOptional<long long>("port");
    request.maxDownloads = args.getOr<long long>("maxDownloads", 0);
    request.timeout = args.getOr<long long>("timeout", 0);
    request.authUser = args.getOr<std::string>("authUser", DEFAULT_AUTH_USER_NAME);
    request.authPassword = args.getOptional<std::string>("authPassword");
    request.forceRelay = args.getOr<bool>("forceRelay", false);
    request.json = args.getOptional<std::string>("json");
    return request;
}

std::string generateUid() {
    // 248 is the largest multiple of 62 that fits in a byte; bytes at or
    // above it are dropped so that every character is equally likely.
    constexpr unsigned LIMIT = 256 - 256 % UID_ALPHABET.size();
    std::string uid;
    unsigned char buffer[32];
    while (uid.size() < UID_LEN) {
        const ssize_t got = ::getrandom(buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        for (ssize_t i = 0; i < got && uid.size() < UID_LEN; ++i)
            if (buffer[i] < LIMIT) uid += UID_ALPHABET[buffer[i] % UID_ALPHABET.size()];
    }
    return uid;
}

int processFileSharing(const ParsedArgs& args) {
    PreparedShare share{ShareRequest::fromArgs(args)};
    const ShareRequest& request = share.request;

    std::error_code ec;
    const fs::path path(request.file);
    const auto status = fs::status(path, ec);
    if (!fs::exists(status)) {
        flushPrint("\"" + request.file + "\" does not exist!");
        return 1;
    }
    if (fs::is_directory(status)) {
        flushPrint("\"" + request.file + "\" is a folder, please choose a file.");
        return 1;
    }

    try {
        if (request.upload && !uploadAllowed()) return 1;
        if (!SettingsGetter::getInstance().isCLIMode()) {
            flushPrint(
                "If a firewall notification appears, please allow the application to "
                "connect.");
            flushPrint();
        }
        share.size = fs::file_size(path);
        share.directory = path.parent_path();
        share.fileName = path.filename().string();
        share.uid = generateUid();
        // A Ctrl+C during the checks stops here, before anything is started.
        interrupt::raiseIfRequested();
        return request.upload ? runUploadShare(share) : runPeerToPeerShare(share);
    } catch (const UserInterrupt&) {
        printInterruptMessage();
        return 0;
    }
}

}  // namespace pwg
