#pragma once
// Download accounting: every HTTP download of a share's file is reported to
// the service as usage of its tunnel (which the service bills) and, like
// every direct download, as an analytics event to an Umami collector. The
// reports never fail or delay a download: each post has a bounded time, and
// every failure goes to the log (and so to the crash-report client).
//
// Analytics events are telemetry: DO_NOT_TRACK=1 or PWG_TELEMETRY=off turns
// them off (telemetryAllowed); the usage report stays. An event carries the
// tunnel's host and a size bucket, never the file's name, path or link.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "bases/Utils/FormatSize.hpp"
#include "pwg/BuildSettings.hpp"

#ifndef PWG_DEFAULT_ANALYTICS_URL
#define PWG_DEFAULT_ANALYTICS_URL "https://analytics.parcelwing.app"
#endif
#ifndef PWG_DEFAULT_UMAMI_WEBSITE_ID
#define PWG_DEFAULT_UMAMI_WEBSITE_ID "5b0c7e3a-2f4d-4e61-9a8b-1c6d3f9e2a70"
#endif

namespace pwg::features {

// Where analytics events go: the collector's base URL (scheme and host),
// whose "/api/send" takes them.
inline const BuildSetting ANALYTICS_URL{"PWG_ANALYTICS_URL", PWG_DEFAULT_ANALYTICS_URL};
// The analytics site the events belong to.
inline const BuildSetting UMAMI_WEBSITE_ID{"PWG_UMAMI_WEBSITE_ID", PWG_DEFAULT_UMAMI_WEBSITE_ID};

// Upper bounds (inclusive) of the size buckets of an event.
inline constexpr std::array<std::uint64_t, 4> UMAMI_SIZE_RANGE{
    ONE_MB, 100 * ONE_MB, 500 * ONE_MB, ONE_GB};
// The buckets' labels by index; above the last bound the label is
// "> {whole GiB}GB" (umamiSizeLabel).
inline constexpr std::array<const char*, 4> UMAMI_SIZE_MAPPING{
    "\u2264 1MB", "1MB ~ 100MB", "100MB ~ 500MB", "500MB ~ 1GB"};

inline constexpr const char* HTTP_DOWNLOAD_EVENT = "P2P download";
inline constexpr const char* WEBRTC_DOWNLOAD_EVENT = "P2P WebRTC download";
inline constexpr const char* UMAMI_USER_AGENT = "Mozilla/5.0 AppleWebKit/537.36";

// How long the usage post and the analytics post may take, each: to connect,
// without data moving, and in all.
inline constexpr std::chrono::seconds REPORT_TIMEOUT{5};

// The label of the bucket for `fileSize`: a size equal to a bound belongs
// to the lower bucket.
std::string umamiSizeLabel(std::uint64_t fileSize);

// The usage report and the HTTP analytics event of one download; `domain`
// is the tunnel's public host, `fileSize` the whole file's size. Never
// raises. `cancelled`, when given, ends a post early (the process is ending).
void trackDownload(const std::string& domain, std::uint64_t fileSize,
                   const std::atomic<bool>* cancelled = nullptr);

// One analytics event with the size's label: {"bandwidth usage":
// boreDomain + ": " + label}. Nothing when telemetry is off. Never raises.
void trackDownloadUmamiEvent(const std::string& event, const std::string& boreDomain,
                             std::uint64_t fileSize,
                             const std::atomic<bool>* cancelled = nullptr);

// One post to the analytics collector; the answer is not looked at. A
// failure is logged as "Send umami event failed: ...", never raised.
void sendUmamiEvent(const std::string& name, const nlohmann::ordered_json& data,
                    const std::atomic<bool>* cancelled = nullptr);

}  // namespace pwg::features
