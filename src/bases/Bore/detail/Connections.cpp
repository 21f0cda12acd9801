#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bases/Bore/ByteStream.hpp"
#include "bases/Tunnel/ConnectTo.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace pwg {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The peer gets this long to answer our close_notify before the socket goes.
constexpr auto TLS_CLOSE_WAIT = std::chrono::seconds(2);

class TcpStream final : public ByteStream {
  public:
    explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

    asio::awaitable<Result> readSome(asio::mutable_buffer buffer) override {
        co_return co_await socket_.async_read_some(buffer, use_tuple);
    }
    asio::awaitable<Result> write(asio::const_buffer buffer) override {
        co_return co_await asio::async_write(socket_, buffer, use_tuple);
    }
    asio::awaitable<void> close() override {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        co_return;
    }

  private:
    tcp::socket socket_;
};

class TlsStream final : public ByteStream {
  public:
    TlsStream(tcp::socket socket, ssl::context& context) : stream_(std::move(socket), context) {}

    ssl::stream<tcp::socket>& stream() { return stream_; }

    asio::awaitable<Result> readSome(asio::mutable_buffer buffer) override {
        auto [error, n] = co_await stream_.async_read_some(buffer, use_tuple);
        // A peer that drops the TCP connection without close_notify has
        // still ended the stream, as far as relaying is concerned.
        if (error == ssl::error::stream_truncated) error = asio::error::eof;
        co_return Result{error, n};
    }
    asio::awaitable<Result> write(asio::const_buffer buffer) override {
        co_return co_await asio::async_write(stream_, buffer, use_tuple);
    }
    asio::awaitable<void> close() override {
        auto& socket = stream_.lowest_layer();
        boost::system::error_code ignored;
        if (socket.is_open()) {
            // A read still pending on this connection would race the
            // shutdown's own read of the peer's close_notify.
            socket.cancel(ignored);
            try {
                asio::steady_timer timer(co_await asio::this_coro::executor, TLS_CLOSE_WAIT);
                co_await (stream_.async_shutdown(use_tuple) || timer.async_wait(use_tuple));
            } catch (const std::exception&) {
                // Cancelled or failed: the socket is closed below all the same.
            }
        }
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

  private:
    ssl::stream<tcp::socket> stream_;
};

asio::awaitable<tcp::socket> connectTcp(const std::string& host, std::uint16_t port) {
    const auto target = resolveConnectTo(host, port);
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                     asio::use_awaitable);
    tcp::socket socket(executor);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_return socket;
}

std::shared_ptr<ssl::context> makeClientContext() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_verify_mode(ssl::verify_peer);
    context->set_default_verify_paths();
    // OpenSSL reads SSL_CERT_FILE instead of its default bundle; the system's
    // bundle is added back so that an extra CA does not cost the public ones.
    const char* extra = std::getenv("SSL_CERT_FILE");
    if (extra && *extra) {
        boost::system::error_code ignored;
        context->load_verify_file(extra, ignored);
        const char* bundle = X509_get_default_cert_file();
        if (bundle && std::filesystem::exists(bundle)) context->load_verify_file(bundle, ignored);
    }
    return context;
}

void throwSslError(const char* what) {
    throw boost::system::system_error(boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                                                asio::error::get_ssl_category()),
                                      what);
}

}  // namespace

Connector tlsConnector() {
    // One context per client, made at the first connection and shared by the
    // control connection and every data connection.
    auto context = std::make_shared<std::shared_ptr<ssl::context>>();
    return [context](std::string host,
                     std::uint16_t port) -> asio::awaitable<std::unique_ptr<ByteStream>> {
        if (!*context) *context = makeClientContext();
        auto stream = std::make_unique<TlsStream>(co_await connectTcp(host, port), **context);
        SSL* handle = stream->stream().native_handle();
        if (!SSL_set_tlsext_host_name(handle, host.c_str())) throwSslError("server name");
        if (!SSL_set1_host(handle, host.c_str())) throwSslError("host name check");
        co_await stream->stream().async_handshake(ssl::stream_base::client, asio::use_awaitable);
        co_return stream;
    };
}

Connector tcpConnector() {
    return
        [](std::string host, std::uint16_t port) -> asio::awaitable<std::unique_ptr<ByteStream>> {
            co_return std::make_unique<TcpStream>(co_await connectTcp(host, port));
        };
}

}  // namespace pwg
