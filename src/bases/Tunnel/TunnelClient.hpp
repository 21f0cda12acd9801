#pragma once
// What the tunnel runner needs from a tunnel client. Every client publishes
// one local port and can say its public URL; how it is driven depends on its
// kind: an asynchronous client (the bore client, AsyncTunnelClient.hpp) runs
// on the event loop of an AsyncTunnelThread, a synchronous one (a tunnel
// program, a fixed URL) on a thread of its own that blocks in its calls.
#include <cstddef>
#include <optional>
#include <string>

namespace pwg {

class TunnelClient {
  public:
    virtual ~TunnelClient() = default;
    // The public address once the tunnel is registered; absent before.
    virtual std::optional<std::string> getTunnelURL() const = 0;
};

// A client whose operations block the calling thread.
class SyncTunnelClient : public TunnelClient {
  public:
    // True when the tunnel is up and getTunnelURL() knows the address.
    virtual bool connect() = 0;
    // Returns when the tunnel ends.
    virtual void listen() = 0;
    virtual void stop() = 0;
    virtual void shutdown() = 0;
};

// Options a runner passes on unchanged to the client it builds.
struct TunnelClientOptions {
    // Bytes moved per read while relaying a visitor's connection.
    std::size_t bufferSize = 8192;
};

}  // namespace pwg
