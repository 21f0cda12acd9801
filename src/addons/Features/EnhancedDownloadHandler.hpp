#pragma once
// The download handler type of the Features addon: every GET of the file
// starts a report of the download (tunnel usage and an analytics event, on
// a background thread) before the given type's own start hook runs, so a
// ranged request and one later refused with 416 are reported too. Its other
// hooks are the given type's.
#include <cstdint>
#include <functional>
#include <string>

#include "bases/Server/DownloadHandler.hpp"

namespace pwg::features {

class EnhancedDownloadHandler {
  public:
    // Starts the reports of one download: the server's domain and the whole
    // file's size. Must not block.
    using Track = std::function<void(const std::string& domain, std::uint64_t fileSize)>;

    // The reporting type built on `base`.
    static HandlerClass derive(HandlerClass base, Track track = startTrackDownload);

    // trackDownload on a background report thread.
    static void startTrackDownload(const std::string& domain, std::uint64_t fileSize);
};

}  // namespace pwg::features
