#pragma once
// The tunnel runner of the Features addon: the service names the bore tunnel
// servers that suit the file's size, the program measures how quickly each
// answers on port 443, confirms the chosen one answers HTTPS, and connects
// to it with the secret the service sent. Any failure falls back to the
// built-in tunnel of the runner it wraps.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bases/Settings/APIHandler.hpp"
#include "bases/Tunnel/TunnelRunner.hpp"

namespace pwg::features {

inline constexpr double LATENCY_THRESHOLD_MS = 40.0;
inline constexpr std::uint16_t LATENCY_PROBE_PORT = 443;
inline constexpr std::chrono::seconds LATENCY_PROBE_TIMEOUT{5};
inline constexpr std::chrono::seconds REACHABILITY_PROBE_TIMEOUT{5};
inline constexpr std::size_t MAX_PARALLEL_PROBES = 8;

inline constexpr const char* EMPTY_TUNNEL_LIST_MESSAGE =
    "Unable to get avaliable tunnels, due to server configuration or no tunnels available at "
    "this time.";
inline constexpr const char* NO_TUNNEL_SERVER_MESSAGE = "Cannot connect to any Parcelwing server.";

// Milliseconds (a fraction) to open a TCP connection to host:port, name
// resolution included, or nothing when it fails or takes longer than
// `timeout`. PWG_CONNECT_TO applies, as for every connection to a tunnel
// server.
std::optional<double> getLatency(const std::string& host, std::uint16_t port = LATENCY_PROBE_PORT,
                                 std::chrono::milliseconds timeout = LATENCY_PROBE_TIMEOUT);

// The HTTPS probe of an entry's server ("https://{domain}/", any answer will
// do). When it answers, the entry gets its `domain` (its `url` when missing)
// and its unscrambled `secret`, and the answer is true.
bool validateAndConnect(Json& entry);

// How the selection measures and probes: the real probes, or a test's own.
struct TunnelProbes {
    std::function<std::optional<double>(const std::string& host)> latency =
        [](const std::string& host) { return getLatency(host); };
    std::function<bool(Json& entry)> validate = validateAndConnect;
};

// Chooses among the entries of a tunnel list: in parallel on up to 8
// threads, the first entry whose latency is at most the threshold and whose
// server answers HTTPS (first come, first chosen; tests not yet started are
// dropped then); else the measured entries by rising latency, the first that
// answers. Each entry gets its `latency` when measured. ConnectionError
// NO_TUNNEL_SERVER_MESSAGE when none can be used; a probe's failure passes on.
Json selectTunnel(std::vector<Json>& entries, double latencyThreshold,
                  const TunnelProbes& probes = {});

// The service's tunnel list for a file of `size` bytes, checked: an error
// object or an empty list fails with ConnectionError.
std::vector<Json> fetchTunnelList(std::uint64_t size);

class EnhancedTunnelRunner : public TunnelRunnerDecorator {
  public:
    explicit EnhancedTunnelRunner(std::unique_ptr<TunnelRunner> base);

    // A bore client for the server the service and the probes choose; the
    // wrapped runner's client (after a warning in the log) when that fails.
    std::shared_ptr<TunnelClient> createClient(std::uint16_t port,
                                               const TunnelClientOptions& options = {}) override;

    // The chosen entry, with its `domain` and plain `secret`.
    Json getTunnelAndSecret(std::uint64_t size, double latencyThreshold = LATENCY_THRESHOLD_MS);
};

// The runner type built on `base`.
TunnelRunnerClass enhancedTunnelRunnerClass(TunnelRunnerClass base);

}  // namespace pwg::features
