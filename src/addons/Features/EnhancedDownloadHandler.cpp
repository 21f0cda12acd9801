#include "addons/Features/EnhancedDownloadHandler.hpp"

#include "addons/Features/BackgroundReports.hpp"
#include "addons/Features/DownloadTracking.hpp"
#include "bases/Server/Server.hpp"

namespace pwg::features {

HandlerClass EnhancedDownloadHandler::derive(HandlerClass base, Track track) {
    return deriveHandlerClass(
        std::move(base), [track = std::move(track)](DownloadHandler& handler,
                                                    DownloadHandler::DownloadHooks super) {
            DownloadHandler::DownloadHooks hooks = super;
            hooks.start = [track, &handler, superStart = std::move(super.start)](
                              std::uint64_t size) {
                track(handler.server().domain(), size);
                superStart(size);
            };
            return hooks;
        });
}

void EnhancedDownloadHandler::startTrackDownload(const std::string& domain,
                                                 std::uint64_t fileSize) {
    BackgroundReports::instance().submit(
        [domain, fileSize](const std::atomic<bool>& cancelled) {
            trackDownload(domain, fileSize, &cancelled);
        });
}

}  // namespace pwg::features
