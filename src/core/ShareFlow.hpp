#pragma once
// One share from a parsed request: the checks every share makes, then the
// peer-to-peer path or the upload path.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/Content/ShareContent.hpp"
#include "bases/Server/DownloadHandler.hpp"
#include "bases/Tunnel/TunnelRunner.hpp"
#include "core/ParsedArgs.hpp"

namespace pwg {

// The share request with every field the window's smaller record may lack
// set to its default.
struct ShareRequest {
    std::string file;
    // Further files and folders: with them, or when `file` is a folder, all
    // are shared as one archive.
    std::vector<std::string> moreFiles;
    std::optional<std::string> upload;  // retention name; set means upload
    std::optional<long long> port;      // absent: a free port
    long long maxDownloads = 0;
    long long timeout = 0;
    std::string authUser;
    std::optional<std::string> authPassword;  // absent: no authentication
    bool forceRelay = false;
    std::optional<std::string> json;  // link file
    bool qr = false;                  // the link also as a QR code
    std::optional<std::string> events;  // where the event stream goes
    // Set: share on the local network with no tunnel, on this address (empty:
    // the default one).
    std::optional<std::string> lan;
    // End-to-end encrypted: the key travels only in the link's fragment.
    bool e2e = false;

    // KeyError-free: missing fields take their defaults. Error when there is
    // no file to share.
    static ShareRequest fromArgs(const ParsedArgs& args);
};

// A request whose checks passed, with what the share is built from.
struct PreparedShare {
    ShareRequest request;
    std::uintmax_t size = 0;
    std::filesystem::path directory;
    std::string fileName;
    std::string uid;
    // What is shared when it is not the file itself (the archive of folders
    // and several files); `size` and `fileName` are its own.
    std::shared_ptr<ShareContent> content;
    std::optional<std::uint64_t> entryCount;  // files and folders in the archive
};

// Answers the exit status: 0 when the share ran to its end or was stopped
// with Ctrl+C, 1 for a failed check. Other errors reach the top level.
int processFileSharing(const ParsedArgs& args);

// UID_LEN characters, each drawn from the 62 ASCII letters and digits by the
// operating system's random source.
std::string generateUid();

class Share;

// The upload path of a checked share; answers the exit status.
int runUploadShare(Share& share);

// The port the local server listens on: the one the request names, else a
// free one.
std::uint16_t choosePort(const ShareRequest& request);

}  // namespace pwg
