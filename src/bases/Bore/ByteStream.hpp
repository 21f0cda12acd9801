#pragma once
// A byte connection as the bore client uses it. The TLS connection to the
// tunnel server and the plain one to the local service look alike here, so
// the frame reader and the relay pipes work on either, and tests can hand in
// connections of their own through a Connector.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace pwg {

class ByteStream {
  public:
    using Result = std::tuple<boost::system::error_code, std::size_t>;

    virtual ~ByteStream() = default;
    // Reads at least one byte. The orderly end of the connection is
    // boost::asio::error::eof; a cancelled read gives operation_aborted.
    virtual boost::asio::awaitable<Result> readSome(boost::asio::mutable_buffer buffer) = 0;
    // Writes all of `buffer` and returns once the connection has taken it.
    virtual boost::asio::awaitable<Result> write(boost::asio::const_buffer buffer) = 0;
    // Closes both directions and waits for it; failures are ignored.
    virtual boost::asio::awaitable<void> close() = 0;
};

// Opens a connection to host:port; fails with boost::system::system_error.
using Connector = std::function<boost::asio::awaitable<std::unique_ptr<ByteStream>>(
    std::string host, std::uint16_t port)>;

// TLS with SNI, the peer's certificate verified against the system's trust
// store (and SSL_CERT_FILE when set) and its name checked against `host`.
// PWG_CONNECT_TO may send the TCP connection elsewhere; the name checked
// stays `host`.
Connector tlsConnector();

// Plain TCP, for the local service.
Connector tcpConnector();

}  // namespace pwg
