/*
 * Wraps a WebRTC manager type so that each download's post hook calls the base type's post hook
 * and then the tracking callback with the bytes sent. The default callback queues the analytics
 * event in the background, and only when telemetry is allowed.
 */
#include "addons/Features/EnhancedWebRTCManager.hpp"

#include "addons/Features/BackgroundReports.hpp"
#include "addons/Features/DownloadTracking.hpp"
#include "bases/Kernel/Privacy.hpp"

namespace pwg::features {

WebRTCManagerClass EnhancedWebRTCManager::derive(WebRTCManagerClass base, Track track) {
    return deriveWebRTCManagerClass(
        std::move(base),
        [track = std::move(track)](WebRTCManager&, WebRTCManager::DownloadHooks super) {
            WebRTCManager::DownloadHooks hooks = super;
            // Because the base post runs first, the event is started only after the base type has
            // counted the download.
            hooks.post = [track, superPost = std::move(super.post)](std::uint64_t sent) {
                superPost(sent);
                track(sent);
            };
            return hooks;
        });
}

void EnhancedWebRTCManager::startTrackEvent(std::uint64_t sent) {
    // Nothing is queued when there is nothing to send.
    if (!telemetryAllowed()) return;
    BackgroundReports::instance().submit([sent](const std::atomic<bool>& cancelled) {
        trackDownloadUmamiEvent(WEBRTC_DOWNLOAD_EVENT, "", sent, &cancelled);
    });
}

}  // namespace pwg::features
