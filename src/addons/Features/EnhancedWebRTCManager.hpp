#pragma once
// The WebRTC manager type of the Features addon: after the given type's post
// hook has counted a direct download at the server, the download is reported
// as an analytics event with the bytes actually sent. The event leaves on a
// background report thread, so the manager's loop, which runs every transfer
// and all signalling, never waits for the collector. A transfer that broke
// off reports nothing.
#include <cstdint>
#include <functional>

#include "bases/WebRTC/WebRTCManager.hpp"

namespace pwg::features {

class EnhancedWebRTCManager {
  public:
    // Starts the event of one direct download of `sent` bytes. Must not block.
    using Track = std::function<void(std::uint64_t sent)>;

    // The reporting type built on `base`.
    static WebRTCManagerClass derive(WebRTCManagerClass base, Track track = startTrackEvent);

    // trackDownloadUmamiEvent("P2P WebRTC download", "", sent) on a
    // background report thread.
    static void startTrackEvent(std::uint64_t sent);
};

}  // namespace pwg::features
