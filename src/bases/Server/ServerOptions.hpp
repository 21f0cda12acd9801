#pragma once
// Everything the download server of one share is given, as values: what is
// shared, under which id, where it listens, the limits, the credentials, the
// handler and WebRTC manager types, and the few settings of the program it
// would otherwise look up. The share builds it with designated initialisers,
// so that each call reads as what it sets:
//
//     auto server = createServer({.content = FileContent::open(path),
//                                 .uid = uid,
//                                 .domain = endpoint.domain,
//                                 .port = port,
//                                 .maxDownloads = 1,
//                                 .staticFolder = baseDir / "static"});
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bases/Content/ShareContent.hpp"
#include "bases/Server/DownloadHandler.hpp"
#include "bases/WebRTC/WebRTCManager.hpp"

namespace pwg {

// The download page's debugging switches, as the environment sets them
// (JS_DEBUG, JS_LOG_TO_SERVER_DEBUG, DISABLE_WEBRTC equal to "True"); the
// link's query can still turn them for one page.
struct PageSwitches {
    bool debug = false;
    bool serverDebug = false;
    bool disableWebRTC = false;

    // Read once, where the program reads its environment.
    static PageSwitches fromEnvironment();
};

struct ServerOptions {
    // What the share offers; required.
    std::shared_ptr<ShareContent> content;
    // The link's path segment: everything of the share lies below "/<uid>".
    std::string uid;
    // The tunnel's public host (reports of the download name it); the
    // address and port of the link on the local network.
    std::string domain;
    // 0 lets the system choose.
    std::uint16_t port = 0;
    // Absent: 127.0.0.1, behind a tunnel. Set: that address alone (a share
    // on the local network).
    std::optional<std::string> listenAddress;
    HandlerClass handlerClass = handlerClassOf<DownloadHandler>();
    WebRTCManagerClass webRTCManagerClass = webRTCManagerClassOf<WebRTCManager>();
    // Downloads after which the share ends; 0 or less: no limit.
    int maxDownloads = 0;
    // Seconds after which the share ends; 0 or less: none.
    int timeout = 0;
    // Basic authentication; no (or an empty) password: none.
    std::optional<std::string> authUser;
    std::optional<std::string> authPassword;
    // Whether the page offers the direct transfer by default.
    bool enableWebRTC = true;
    // The page template "index.html" and the page's images and scripts.
    std::filesystem::path staticFolder;
    PageSwitches pageSwitches;
};

}  // namespace pwg
