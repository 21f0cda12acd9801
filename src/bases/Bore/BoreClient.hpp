#pragma once
// The program's own client of the bore tunnel protocol. It keeps one TLS
// control connection to port 443 of "0." + the tunnel server's host, asks
// for a public port, and answers every visitor the server announces with a
// data connection of its own, joined byte for byte to a new connection to
// the local service. Everything runs on the event loop of the tunnel worker
// thread; from other threads only shutdown() is submitted to that loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bases/Bore/ByteStream.hpp"
#include "bases/Tunnel/AsyncTunnelClient.hpp"

namespace pwg {

class BoreClient : public AsyncTunnelClient {
  public:
    static constexpr std::uint16_t HTTPS_PORT = 443;
    static constexpr std::chrono::seconds NETWORK_TIMEOUT{60};
    static constexpr std::size_t DEFAULT_BUFFER_SIZE = 8192;
    static constexpr std::chrono::seconds LISTEN_PAUSE{1};
    // Once the server has sent heartbeats, the control connection counts as
    // lost after this many of its longest heartbeat gaps without a message,
    // and never sooner than MIN_SILENCE_LIMIT.
    static constexpr int SILENCE_FACTOR = 3;
    static constexpr std::chrono::seconds MIN_SILENCE_LIMIT{8};

    // Opens nothing. Without a secret (argument empty and BORE_SECRET unset)
    // the client works unauthenticated. The connectors default to TLS for
    // the tunnel server and plain TCP for the local service.
    BoreClient(std::string localhost, std::uint16_t localPort, std::string remoteHost,
               std::uint16_t remotePort = 0, std::optional<std::string> secret = std::nullopt,
               std::size_t bufferSize = DEFAULT_BUFFER_SIZE, Connector remoteConnector = {},
               Connector localConnector = {});
    ~BoreClient() override;

    boost::asio::awaitable<bool> connect() override;
    // Serves the control connection until it ends: closed, failed, silent
    // for too long (see SILENCE_FACTOR) or shut down.
    boost::asio::awaitable<void> listen() override;
    // Opens a new control connection after the old one was lost and asks for
    // the port the tunnel had (sameAddress) or for any port.
    boost::asio::awaitable<ReconnectResult> reconnect(bool sameAddress,
                                                      std::chrono::milliseconds limit) override;
    // Clears the running flag; the listen loop ends at its next message.
    void stop();
    // Stops, ends a connect or listen that is waiting on the server, cancels
    // every data connection and pipe, and waits for them.
    boost::asio::awaitable<void> shutdown() override;

    // "https://{remotePort}.{remoteHost}/", absent before the server's Hello.
    std::optional<std::string> getTunnelURL() const override;

    std::optional<std::uint16_t> remotePort() const;
    bool running() const;
    std::size_t runningTaskCount() const;
    const std::string& controlHost() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace pwg
