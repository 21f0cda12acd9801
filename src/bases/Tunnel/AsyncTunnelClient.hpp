#pragma once
// A tunnel client that runs on an event loop (Boost.Asio coroutines). Only
// the tunnel worker thread's loop calls these; another thread reaches the
// client by submitting shutdown() to that loop.
#include <boost/asio/awaitable.hpp>

#include "bases/Tunnel/TunnelClient.hpp"

namespace pwg {

class AsyncTunnelClient : public TunnelClient {
  public:
    // True when the tunnel is registered; failures are answered with false.
    virtual boost::asio::awaitable<bool> connect() = 0;
    // Serves the tunnel until it ends.
    virtual boost::asio::awaitable<void> listen() = 0;
    // Ends the tunnel and every connection it carries.
    virtual boost::asio::awaitable<void> shutdown() = 0;
};

}  // namespace pwg
