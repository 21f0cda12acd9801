#include "core/ShareFlow.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>

#include "bases/Content/FolderArchive.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Kernel/Privacy.hpp"
#include "bases/Kernel/UniqueFd.hpp"
#include "bases/Progress/ShareEventWriter.hpp"
#include "bases/Progress/SharePrinter.hpp"
#include "bases/Server/DownloadHandler.hpp"
#include "bases/Settings/Constants.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Utils/AvailablePort.hpp"
#include "bases/Utils/LinkFile.hpp"
#include "core/Core.hpp"
#include "core/Share.hpp"
#include "core/TunnelRunnerChoice.hpp"

namespace pwg {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view UID_ALPHABET =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The upload checks; false after saying why the upload cannot be made.
bool uploadAllowed(SettingsGetter& settings) {
    if (!settings.hasUploadSupport()) {
        flushPrintError("Error: Upload functionality requires Upload addon (addons/Upload)");
        return false;
    }
    auto& featureManager = settings.getFeatureManager();
    if (!featureManager.allowUpload()) {
        flushPrintError(featureManager.getUploadUnavailableMessage());
        return false;
    }
    return true;
}

std::string quoted(const std::string& file) {
    return "\"" + file + "\"";
}

// Why the file cannot be shared, in one line for the user, or nothing when
// it can. Nothing is started before these checks pass.
std::optional<std::string> fileProblem(const std::string& file) {
    std::error_code ec;
    const auto status = fs::status(fs::path(file), ec);
    if (ec && status.type() != fs::file_type::not_found)
        return quoted(file) + " cannot be read: " + ec.message();
    if (!fs::exists(status)) return quoted(file) + " does not exist!";
    if (fs::is_directory(status)) return quoted(file) + " is a folder, please choose a file.";
    // A device or a FIFO has no size to announce and no end to serve.
    if (!fs::is_regular_file(status))
        return quoted(file) + " is not a regular file, please choose a file.";
    const UniqueFd readable(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!readable) return quoted(file) + " cannot be read: " + std::strerror(errno);
    return std::nullopt;
}

// Why the link file cannot be written where --json asks, or nothing. Naming
// the shared file itself would replace the file while it is being shared.
std::optional<std::string> linkFileProblem(const ShareRequest& request) {
    if (!request.json || request.json->empty() || isStandardOutput(*request.json))
        return std::nullopt;
    std::error_code ec;
    if (fs::equivalent(fs::path(*request.json), fs::path(request.file), ec))
        return "--json " + quoted(*request.json) +
               " would overwrite the file being shared, please choose another path.";
    try {
        checkLinkFileTarget(*request.json);
    } catch (const OSError& e) {
        return std::string("Failed to write JSON file: ") + e.what();
    }
    return std::nullopt;
}

// Whether the request shares an archive: a folder, or several paths.
bool sharesArchive(const ShareRequest& request) {
    std::error_code ec;
    return !request.moreFiles.empty() || fs::is_directory(fs::path(request.file), ec);
}

// The archive of the shared folders and files, walked before anything
// starts; what was left out is told to the sharer a line each (a file
// changed while shared ends the share, which the server tells).
std::shared_ptr<FolderArchive> openArchive(const ShareRequest& request,
                                           const std::shared_ptr<ShareObservers>& observers) {
    std::vector<fs::path> paths{fs::path(request.file)};
    for (const auto& more : request.moreFiles) paths.emplace_back(more);
    auto archive = FolderArchive::open(paths);
    for (const auto& line : archive->skipped()) observers->onShareEvent(share_event::Notice{line});
    observers->onShareEvent(share_event::ArchiveReady{.name = archive->name(),
                                                      .entries = archive->entryCount(),
                                                      .files = archive->fileCount(),
                                                      .bytes = archive->contentSize(),
                                                      .size = archive->size()});
    return archive;
}

}  // namespace

ShareRequest ShareRequest::fromArgs(const ParsedArgs& args) {
    ShareRequest request;
    auto file = args.getOptional<std::string>("file");
    request.lan = args.getOptional<std::string>("lan");
    if (!file)
        throw Error("No file was given to share. Name the file, for example: pwg share report.pdf");
    request.file = std::move(*file);
    request.moreFiles = args.getOr<std::vector<std::string>>("moreFiles", {});
    request.upload = args.getOptional<std::string>("upload");
    request.port = args.getOptional<long long>("port");
    request.maxDownloads = args.getOr<long long>("maxDownloads", 0);
    request.timeout = args.getOr<long long>("timeout", 0);
    request.authUser = args.getOr<std::string>("authUser", DEFAULT_AUTH_USER_NAME);
    // An empty password protects nothing: the server treats it as none, and
    // so does the share, which then announces no protection.
    request.authPassword = args.getOptional<std::string>("authPassword");
    if (request.authPassword && request.authPassword->empty()) request.authPassword.reset();
    request.forceRelay = args.getOr<bool>("forceRelay", false);
    request.json = args.getOptional<std::string>("json");
    request.qr = args.getOr<bool>("qr", false);
    request.events = args.getOptional<std::string>("events");
    request.e2e = args.getOr<bool>("e2e", false);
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

std::uint16_t choosePort(const ShareRequest& request) {
    std::optional<int> wantedPort;
    if (request.port)
        wantedPort = static_cast<int>(std::clamp<long long>(*request.port, INT_MIN, INT_MAX));
    return static_cast<std::uint16_t>(getAvailablePort(wantedPort));
}

namespace {

// Who learns what the share does: the sharer (terminal or window) and,
// with --events, scripts. Nothing is reported before this.
std::shared_ptr<ShareObservers> shareObservers(const ShareRequest& request, bool commandLine) {
    auto observers = std::make_shared<ShareObservers>();
    std::optional<std::string> authUser;
    if (request.authPassword) authUser = request.authUser;
    observers->add(std::make_shared<SharePrinter>(SharePrinterOptions{
        .useBars = commandLine,
        .logInterval = LOG_OUTPUT_DURATION,
        .commandLine = commandLine,
        .linkForRecipient = !request.upload,
        .qr = request.qr,
        .copyToClipboard = true,
        .authUser = authUser,
        .lineOutput = {},
        .sizeFormatter = {},
        .environment = {},
    }));
    return observers;
}

// The checks every share makes, then the peer-to-peer or the upload path.
int runCheckedShare(PreparedShare prepared, SettingsGetter& settings,
                    const std::shared_ptr<ShareObservers>& observers) {
    const ShareRequest& request = prepared.request;
    const fs::path path(request.file);
    const bool archive = sharesArchive(request);
    auto problem = archive ? std::nullopt : fileProblem(request.file);
    if (!problem) problem = linkFileProblem(request);
    // The share's server cannot serve an encrypted stream yet; an upload seals the file first.
    if (!problem && request.e2e && !request.upload)
        problem = "--e2e works with --upload only for now: add --upload, or share without --e2e";
    // The upload sends one file as it is on disk.
    if (!problem && archive && request.upload)
        problem = "--upload takes one file; a folder or several files can be shared without it.";
    if (!problem && archive) {
        try {
            const auto folder = openArchive(request, observers);
            prepared.entryCount = folder->entryCount();
            prepared.content = folder;
        } catch (const UserError& e) {
            problem = e.what();
        }
    }
    if (problem) {
        flushPrintError(*problem);
        observers->onShareEvent(share_event::ShareFailed{*problem});
        return 1;
    }

    try {
        if (request.upload && !uploadAllowed(settings)) return 1;
        if (!settings.isCLIMode()) {
            flushPrint(
                "If a firewall notification appears, please allow the application to "
                "connect.");
            flushPrint();
        }
        if (prepared.content) {
            prepared.size = prepared.content->size();
            prepared.fileName = prepared.content->name();
        } else {
            prepared.size = fs::file_size(path);
            prepared.directory = path.parent_path();
            prepared.fileName = path.filename().string();
        }
        prepared.uid = generateUid();
        std::error_code ec;
        const fs::path absolute = fs::absolute(path, ec);
        keepOutOfReports({request.file, prepared.directory.string(), prepared.fileName,
                          prepared.uid, absolute.string(), absolute.parent_path().string(),
                          request.json.value_or("")});
        for (const auto& more : request.moreFiles)
            keepOutOfReports({more, fs::absolute(fs::path(more), ec).string()});
        // A Ctrl+C during the checks stops here, before anything is started.
        interrupt::raiseIfRequested();
        const auto hooks = shareClassHooksOf(settings.addonsManager());
        Share share(std::move(prepared),
                    ShareServices{.featureManager = settings.getFeatureManager(),
                                  .classHooks = *hooks,
                                  .tunnelRunnerClass = [] { return chooseTunnelRunnerClass(); }},
                    observers);
        return share.prepared().request.upload ? runUploadShare(share) : share.runPeerToPeer();
    } catch (const UserInterrupt&) {
        printInterruptMessage();
        return 0;
    }
}

}  // namespace

int processFileSharing(const ParsedArgs& args) {
    PreparedShare share{ShareRequest::fromArgs(args)};
    const ShareRequest& request = share.request;
    auto& settings = SettingsGetter::getInstance();
    const bool jsonToStdout = request.json && isStandardOutput(*request.json);
    if (jsonToStdout && request.events && request.events == request.json) {
        flushPrintError("--json - and --events - cannot both write to standard output; send "
                        "one of them to a file");
        return 1;
    }
    // Standard output then holds the record alone, as with --events -.
    if (jsonToStdout) setHumanOutput(stderr);
    const auto observers = shareObservers(request, settings.isCLIMode());

    if (request.events && !request.events->empty()) {
        try {
            observers->add(std::make_shared<ShareEventWriter>(*request.events));
        } catch (const OSError& e) {
            flushPrintError(std::string("Cannot write the events: ") + e.what());
            return 1;
        }
    }
    try {
        return runCheckedShare(std::move(share), settings, observers);
    } catch (const UserInterrupt&) {
        throw;
    } catch (const ParserExit&) {
        throw;
    } catch (const std::exception& e) {
        // Scripts reading the share's events learn why it failed there.
        observers->onShareEvent(share_event::ShareFailed{e.what()});
        throw;
    }
}

}  // namespace pwg
