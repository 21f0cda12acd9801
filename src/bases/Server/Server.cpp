#include "bases/Server/Server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Output.hpp"

namespace pwg {
namespace asio = boost::asio;

namespace {

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

Server::Server(const std::filesystem::path& directory, std::string file, std::string uid,
               std::string domain, const asio::ip::tcp::endpoint& address,
               HandlerClass handlerClass, const WebRTCManagerClass& webRTCManagerClass,
               int maxDownloads, int timeout, std::optional<std::string> authUser,
               std::optional<std::string> authPassword, bool enableWebRTC)
    : directory_(std::filesystem::absolute(directory)),
      file_(std::move(file)),
      uid_(std::move(uid)),
      domain_(std::move(domain)),
      handlerClass_(std::move(handlerClass)),
      maxDownloads_(maxDownloads),
      timeout_(timeout),
      authUser_(std::move(authUser)),
      authPassword_(std::move(authPassword)),
      enableWebRTC_(enableWebRTC),
      startTime_(std::chrono::system_clock::now()),
      logger_(getLogger("Server")),
      acceptor_(io_) {
    // A client that goes away mid-file must end that one download with an
    // error, not the whole program with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    // The manager's loop runs before the first request can arrive. Its
    // download callback outlives no server: the manager is destroyed first.
    webRTC_ = webRTCManagerClass([](const std::string& line) { flushPrint(line); },
                                 [this] { doAfterDownload(); });

    boost::system::error_code ec;
    acceptor_.open(address.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) {
        const int on = 1;
        if (::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
            ec.assign(errno, boost::system::system_category());
    }
    if (!ec) acceptor_.bind(address, ec);
    if (!ec) acceptor_.listen(LISTEN_BACKLOG, ec);
    if (!ec) acceptor_.non_blocking(true, ec);
    if (ec) {
        webRTC_.reset();
        throw OSError("Cannot listen on " + endpointText(address) + ": " + ec.message());
    }
    port_ = acceptor_.local_endpoint().port();
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw OSError(std::string("eventfd: ") + std::strerror(errno));
}

Server::~Server() {
    webRTC_.reset();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::shared_ptr<Server> createServer(std::uint16_t port, const std::filesystem::path& directory,
                                     std::string file, std::string uid, std::string domain,
                                     HandlerClass handlerClass,
                                     WebRTCManagerClass webRTCManagerClass, int maxDownloads,
                                     int timeout, std::optional<std::string> authUser,
                                     std::optional<std::string> authPassword, bool enableWebRTC) {
    const asio::ip::tcp::endpoint address(asio::ip::address_v4::loopback(), port);
    return std::make_shared<Server>(directory, std::move(file), std::move(uid), std::move(domain),
                                    address, std::move(handlerClass), webRTCManagerClass,
                                    maxDownloads, timeout, std::move(authUser),
                                    std::move(authPassword), enableWebRTC);
}

int Server::downloadCount() const {
    std::lock_guard lock(countMutex_);
    return downloadCount_;
}

bool Server::markDebugSession(const std::string& sessionId) {
    std::lock_guard lock(sessionsMutex_);
    return debugSessions_.insert(sessionId).second;
}

void Server::start() {
    serve_forever();
    if (error_.load()) throw Error("");
}

void Server::serve_forever(double pollInterval) {
    {
        std::lock_guard lock(loopMutex_);
        if (shutdownRequest_) return;
        serving_ = true;
        loopThread_ = std::this_thread::get_id();
    }
    std::thread timeoutThread;
    if (timeout_ > 0)
        timeoutThread = std::thread([this, pollInterval] { timeoutLoop(pollInterval); });

    // However the loop ends (shutdown, Ctrl+C, a failure), waiting shutdown()
    // calls are released and the time-out thread is collected.
    struct LoopEnd {
        Server& server;
        std::thread& timeoutThread;
        ~LoopEnd() {
            {
                std::lock_guard lock(server.loopMutex_);
                server.serving_ = false;
                server.shutdownRequest_ = true;
                server.loopThread_ = {};
            }
            // Nobody will take queued connections any more; refuse them
            // rather than leave their clients waiting.
            boost::system::error_code ignored;
            server.acceptor_.close(ignored);
            server.loopCv_.notify_all();
            if (timeoutThread.joinable()) timeoutThread.join();
        }
    } loopEnd{*this, timeoutThread};

    const int pollMs = std::max(1, static_cast<int>(pollInterval * 1000));
    while (true) {
        {
            std::lock_guard lock(loopMutex_);
            if (shutdownRequest_) return;
        }
        pollfd fds[3] = {{acceptor_.native_handle(), POLLIN, 0},
                         {wakeFd_, POLLIN, 0},
                         {interrupt::wakeFd(), POLLIN, 0}};
        const int ready = ::poll(fds, fds[2].fd >= 0 ? 3 : 2, pollMs);
        if (ready < 0) {
            if (errno == EINTR) {
                interrupt::raiseIfRequested();
                continue;
            }
            throw OSError(std::string("poll: ") + std::strerror(errno));
        }
        interrupt::raiseIfRequested();
        if (fds[0].revents & POLLIN) acceptOne();
    }
}

void Server::acceptOne() {
    boost::system::error_code ec;
    asio::ip::tcp::endpoint client;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, client, ec);
    // The client may have gone again before we took it; the loop goes on.
    if (ec) return;
    socket.non_blocking(false, ec);

    auto self = shared_from_this();
    std::thread([self, client, socket = std::move(socket)]() mutable {
        try {
            auto handler = self->handlerClass_(*self);
            handler->handle(std::move(socket));
        } catch (...) {
            self->handle_error(client, std::current_exception());
        }
        // A handler that set `stop` ends the share once its answer is out.
        if (self->stop()) self->shutdown();
    }).detach();
}

void Server::timeoutLoop(double pollInterval) {
    const auto step = std::chrono::milliseconds(std::max(1, static_cast<int>(pollInterval * 1000)));
    std::unique_lock lock(loopMutex_);
    while (!stop_.load() && !shutdownRequest_) {
        if (std::chrono::system_clock::now() - startTime_ >= std::chrono::seconds(timeout_)) {
            lock.unlock();
            flushPrint("Timeout (" + std::to_string(timeout_) +
                       " seconds) reached. Shutting down server.");
            shutdown();
            return;
        }
        loopCv_.wait_for(lock, step);
    }
}

void Server::doAfterDownload() {
    bool reachedLimit = false;
    {
        std::lock_guard lock(countMutex_);
        ++downloadCount_;
        if (maxDownloads_ > 0 && downloadCount_ >= maxDownloads_ && !limitReached_) {
            limitReached_ = true;
            reachedLimit = true;
        }
    }
    // Shutting down waits for the accept loop and the WebRTC side; doing it
    // outside the lock keeps other completions from queueing behind it.
    if (reachedLimit) {
        flushPrint("Maximum downloads (" + std::to_string(maxDownloads_) +
                   ") reached. Shutting down server.");
        shutdown();
    }
}

void Server::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

void Server::shutdown() {
    setStop();
    {
        std::lock_guard lock(loopMutex_);
        if (!serving_ && shutdownRequest_) return;
    }
    webRTC_->closeWebRTC();
    std::unique_lock lock(loopMutex_);
    shutdownRequest_ = true;
    loopCv_.notify_all();
    wake();
    // Called on the loop's own thread (from a hook run there) it must not wait for itself.
    if (loopThread_ == std::this_thread::get_id()) return;
    loopCv_.wait(lock, [this] { return !serving_; });
}

void Server::handle_error(const asio::ip::tcp::endpoint& clientAddress,
                          const std::exception_ptr& error) {
    logger_.exception(
        "Exception occurred during processing of request from " + endpointText(clientAddress),
        error);
}

}  // namespace pwg
