#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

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

// One name lookup, run on a thread of its own that nobody waits for.
struct Lookup {
    std::mutex mutex;
    bool done = false;
    int status = 0;
    std::vector<tcp::endpoint> endpoints;
};

boost::system::error_code lookupError(int status) {
    switch (status) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return asio::error::host_not_found;
        case EAI_AGAIN:
            return asio::error::host_not_found_try_again;
        case EAI_MEMORY:
            return asio::error::no_memory;
        default:
            return asio::error::no_recovery;
    }
}

// The addresses of host:port. Unlike the event loop's own resolver, whose
// lookups the loop must wait out before it can end, a lookup that hangs (a
// slow or silent name server) holds up nothing here: the waiting side can be
// cancelled at once, and the lookup's thread finishes on its own later.
asio::awaitable<std::vector<tcp::endpoint>> lookUp(const std::string& host, std::uint16_t port) {
    boost::system::error_code notAnAddress;
    const auto address = asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};

    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        const int status =
            ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        std::vector<tcp::endpoint> endpoints;
        for (const addrinfo* entry = found; status == 0 && entry; entry = entry->ai_next) {
            tcp::endpoint endpoint;
            if (entry->ai_addrlen > endpoint.capacity()) continue;
            std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
            endpoint.resize(entry->ai_addrlen);
            endpoints.push_back(endpoint);
        }
        if (found) ::freeaddrinfo(found);
        std::lock_guard lock(lookup->mutex);
        lookup->status = status;
        lookup->endpoints = std::move(endpoints);
        lookup->done = true;
    }).detach();

    // Looked at in growing steps: a lookup answered from the local files is
    // seen within a millisecond, a slow one costs a check every 20 ms.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        {
            std::lock_guard lock(lookup->mutex);
            if (lookup->done) break;
        }
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    if (lookup->status != 0) throw boost::system::system_error(lookupError(lookup->status), host);
    if (lookup->endpoints.empty())
        throw boost::system::system_error(asio::error::host_not_found, host);
    co_return std::move(lookup->endpoints);
}

// TCP keep-alive probes after 5 idle seconds, every 2 seconds, 3 of them: a
// connection to a tunnel server that the network lost is noticed within
// about 11 seconds even when the server has nothing to say.
void keepAlive(tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int on = 1, idle = 5, interval = 2, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

asio::awaitable<tcp::socket> connectTcp(const std::string& host, std::uint16_t port) {
    const auto target = resolveConnectTo(host, port);
    auto executor = co_await asio::this_coro::executor;
    const auto endpoints = co_await lookUp(target.host, target.port);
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
        auto socket = co_await connectTcp(host, port);
        keepAlive(socket);
        auto stream = std::make_unique<TlsStream>(std::move(socket), **context);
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
