#pragma once
// A tunnel client that runs on an event loop (Boost.Asio coroutines). Only
// the tunnel worker thread's loop calls these; another thread reaches the
// client by submitting shutdown() to that loop.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bases/Tunnel/TunnelClient.hpp"

namespace pwg {

// How one attempt to register a lost tunnel again ended.
struct ReconnectResult {
    enum class Outcome {
        CONNECTED,    // registered again; getTunnelURL() names the address now
        REFUSED,      // the server answered but would not give the address asked for
        FAILED,       // the server could not be reached or did not answer in time
        STOPPED,      // shutdown() came first
        UNSUPPORTED,  // this kind of tunnel cannot be registered again
    };
    Outcome outcome = Outcome::UNSUPPORTED;
    // What went wrong, for the log and the final message; empty when connected.
    std::string detail{};
};

class AsyncTunnelClient : public TunnelClient {
  public:
    // True when the tunnel is registered; failures are answered with false.
    virtual boost::asio::awaitable<bool> connect() = 0;
    // Serves the tunnel until it ends: shut down, or its connection lost.
    virtual boost::asio::awaitable<void> listen() = 0;
    // Ends the tunnel and every connection it carries.
    virtual boost::asio::awaitable<void> shutdown() = 0;

    // After listen() ended without shutdown(): one attempt, within `limit`, to
    // register the tunnel again, asking for the public address it had when
    // `sameAddress` is true and for any address otherwise.
    virtual boost::asio::awaitable<ReconnectResult> reconnect(bool sameAddress,
                                                              std::chrono::milliseconds limit) {
        (void)sameAddress;
        (void)limit;
        co_return ReconnectResult{};
    }
};

}  // namespace pwg
