#include "bases/Server/Server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include "bases/Server/detail/RequestParser.hpp"

namespace pwg {
namespace asio = boost::asio;

namespace {

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      startTime_(std::chrono::system_clock::now()),
      logger_(getLogger("Server")),
      acceptor_(io_) {
    if (!options_.content) throw ValueError("A server needs the content it shares");
    const asio::ip::tcp::endpoint address(options_.listenAddress
                                              ? asio::ip::make_address(*options_.listenAddress)
                                              : asio::ip::address_v4::loopback(),
                                          options_.port);
    // A client that goes away mid-file must end that one download with an
    // error, not the whole program with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    // The share gives the tracker its observer before serving starts.
    transfers_ = TransferTracker::create();
    // A transfer that ends may be the last one a gently ending share waits for.
    transfers_->setOnRelease([this] { wake(); });

    // The manager's loop runs before the first request can arrive. Its
    // download callback outlives no server: the manager is destroyed first.
    webRTC_ = options_.webRTCManagerClass(
        [this](const std::string& line) { transfers_->report(share_event::Notice{line}); },
                                 [this] { doAfterDownload(); });
    webRTC_->setTransferTracker(transfers_);
    webRTC_->setOnContentChanged([this](const std::string& why) { contentChanged(why); });

    // SO_REUSEADDR lets a share restart at once on a port whose last
    // connections linger, and still refuses a port anyone listens on. Port
    // reuse (SO_REUSEPORT) is never set: it would let a second share listen
    // on the same port and take half of this one's connections.
    boost::system::error_code ec;
    acceptor_.open(address.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(address, ec);
    if (!ec) acceptor_.listen(LISTEN_BACKLOG, ec);
    if (!ec) acceptor_.non_blocking(true, ec);
    if (ec) {
        webRTC_.reset();
        // A port someone else holds is the user's to change, as when the
        // port is chosen.
        if (ec == boost::system::errc::address_in_use ||
            ec == boost::system::errc::permission_denied)
            throw UserError("Port " + std::to_string(options_.port) +
                            " is already in use or not available");
        throw OSError("Cannot listen on " + endpointText(address) + ": " + ec.message());
    }
    port_ = acceptor_.local_endpoint().port();
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw OSError(std::string("eventfd: ") + std::strerror(errno));
}

Server::~Server() {
    webRTC_.reset();
    // Transfers that outlive the server (their threads end with the process)
    // must not wake a descriptor that is gone.
    transfers_->setOnRelease({});
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::shared_ptr<Server> createServer(ServerOptions options) {
    return std::make_shared<Server>(std::move(options));
}

int Server::downloadCount() const {
    std::lock_guard lock(countMutex_);
    return downloadCount_;
}

void Server::setFileSha256(std::string sha256) {
    std::lock_guard lock(digestMutex_);
    fileSha256_ = std::move(sha256);
}

std::optional<std::string> Server::fileSha256() const {
    std::lock_guard lock(digestMutex_);
    return fileSha256_;
}

nlohmann::ordered_json Server::shareInfo() const {
    nlohmann::ordered_json info;
    const auto sha256 = fileSha256();
    info["sha256"] = sha256 ? nlohmann::ordered_json(*sha256) : nlohmann::ordered_json(nullptr);
    info["downloadsLeft"] = nullptr;
    if (options_.maxDownloads > 0) info["downloadsLeft"] = std::max(0, options_.maxDownloads - downloadCount());
    info["endsAt"] = nullptr;
    if (options_.timeout > 0)
        info["endsAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                             (startTime_ + std::chrono::seconds(options_.timeout)).time_since_epoch())
                             .count();
    info["ending"] = ending();
    // The recipient who sees the page has passed the check already; the name
    // lets the page's commands ask for the password only.
    info["authUser"] = nullptr;
    if (options_.authPassword && options_.authUser) info["authUser"] = *options_.authUser;
    // What is shared: its kind, name and size, and an archive's counts and
    // first entries for the page's folder view.
    info["content"] = options_.content->info();
    return info;
}

bool Server::markDebugSession(const std::string& sessionId) {
    std::lock_guard lock(sessionsMutex_);
    return debugSessions_.insert(sessionId).second;
}

void Server::start() {
    // However serving ends (the share's end, Ctrl+C, a failure), the sharer
    // learns what the share delivered.
    struct Summary {
        Server& server;
        const char* reason = "stopped";
        ~Summary() {
            const char* why = server.endReason_.load() ? server.endReason_.load() : reason;
            server.transfers_->report(server.transfers_->shareEnded(why, server.downloadCount()));
        }
    } summary{*this};
    try {
        serve_forever();
    } catch (const UserInterrupt&) {
        summary.reason = "interrupted";
        throw;
    } catch (...) {
        summary.reason = "error";
        throw;
    }
    if (auto why = contentChange()) {
        summary.reason = "error";
        throw ContentChangedError(*why + " The share has ended, so that nobody receives a file "
                                         "other than the one announced.");
    }
    if (error_.load()) {
        summary.reason = "error";
        throw Error("");
    }
}

void Server::contentChanged(const std::string& why) {
    {
        std::lock_guard lock(changeMutex_);
        if (contentChange_) return;
        contentChange_ = why;
    }
    endShare();
}

std::optional<std::string> Server::contentChange() const {
    std::lock_guard lock(changeMutex_);
    return contentChange_;
}

void Server::serve_forever(double pollInterval) {
    {
        std::lock_guard lock(loopMutex_);
        if (shutdownRequest_) return;
        serving_ = true;
        loopThread_ = std::this_thread::get_id();
    }
    std::thread timeoutThread;
    if (options_.timeout > 0)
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

    detail::WaitingRoom room(MAX_WAITING_CONNECTIONS, REQUEST_TIMEOUT,
                             detail::REQUEST_HEADER_LIMIT);
    const int pollMs = std::max(1, static_cast<int>(pollInterval * 1000));
    std::vector<pollfd> fds;
    while (true) {
        {
            std::lock_guard lock(loopMutex_);
            if (shutdownRequest_) return;
        }
        // An ending share stops once nothing is in flight any more.
        if (ending_.load() && transfers_->active() == 0) {
            shutdown();
            return;
        }
        const bool accepting = std::chrono::steady_clock::now() >= acceptPausedUntil_;
        fds.clear();
        fds.push_back({accepting ? acceptor_.native_handle() : -1, POLLIN, 0});
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({interrupt::wakeFd(), POLLIN, 0});
        constexpr std::size_t FIRST_WAITING = 3;
        room.addPollFds(fds);
        int waitMs = pollMs;
        if (const int deadline = room.millisecondsToNextDeadline(); deadline >= 0)
            waitMs = std::min(waitMs, deadline);
        if (!accepting) waitMs = std::min(waitMs, 100);
        const int ready = ::poll(fds.data(), fds.size(), waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                interrupt::raiseIfRequested();
                continue;
            }
            throw OSError(std::string("poll: ") + std::strerror(errno));
        }
        interrupt::raiseIfRequested();
        if (fds[1].revents & POLLIN) {
            std::uint64_t ignored = 0;
            [[maybe_unused]] const auto got = ::read(wakeFd_, &ignored, sizeof ignored);
        }
        for (auto& connection : room.collect(fds.data() + FIRST_WAITING, fds.size() - FIRST_WAITING))
            dispatch(std::move(connection));
        if (fds[0].revents & POLLIN) acceptAll(room);
    }
}

void Server::acceptAll(detail::WaitingRoom& room) {
    while (true) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&address),
                                 &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: an idle connection gives up its own,
                // or the queue waits a moment rather than spin.
                if (!room.dropOldest())
                    acceptPausedUntil_ =
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            }
            // EAGAIN: the queue is empty.
            return;
        }
        const asio::ip::tcp::endpoint client(asio::ip::address_v4(ntohl(address.sin_addr.s_addr)),
                                             ntohs(address.sin_port));
        room.admit(fd, client);
    }
}

void Server::dispatch(detail::PendingConnection connection) {
    if (activeConnections_.load() >= MAX_CONNECTIONS) {
        // The answer is short enough for the socket's buffer: it never blocks the loop.
        const std::string busy = DownloadHandler::busyAnswer();
        [[maybe_unused]] const auto sent =
            ::send(connection.fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(connection.fd, SHUT_WR);
        ::close(connection.fd);
        return;
    }
    // The handler reads and writes blocking, each step bounded: a body that
    // does not come and a recipient that takes nothing both end in time.
    const int flags = ::fcntl(connection.fd, F_GETFL);
    ::fcntl(connection.fd, F_SETFL, flags & ~O_NONBLOCK);
    const timeval receiveLimit{static_cast<time_t>(REQUEST_TIMEOUT.count()), 0};
    const timeval sendLimit{static_cast<time_t>(SEND_STALL_LIMIT.count()), 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &receiveLimit, sizeof receiveLimit);
    ::setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);

    asio::ip::tcp::socket socket(io_);
    boost::system::error_code ec;
    socket.assign(asio::ip::tcp::v4(), connection.fd, ec);
    if (ec) {
        ::close(connection.fd);
        return;
    }
    ++activeConnections_;
    auto self = shared_from_this();
    std::thread([self, client = connection.client, received = std::move(connection.received),
                 socket = std::move(socket)]() mutable {
        try {
            auto handler = self->options_.handlerClass(*self);
            handler->handle(std::move(socket), std::move(received));
        } catch (...) {
            self->handle_error(client, std::current_exception());
        }
        --self->activeConnections_;
        // A handler that set `stop` ends the share once its answer is out.
        if (self->stop()) self->shutdown();
    }).detach();
}

void Server::timeoutLoop(double pollInterval) {
    const auto step = std::chrono::milliseconds(std::max(1, static_cast<int>(pollInterval * 1000)));
    std::unique_lock lock(loopMutex_);
    while (!stop_.load() && !ending_.load() && !shutdownRequest_) {
        if (std::chrono::system_clock::now() - startTime_ >= std::chrono::seconds(options_.timeout)) {
            lock.unlock();
            transfers_->report(share_event::TimeoutReached{options_.timeout});
            const char* none = nullptr;
            endReason_.compare_exchange_strong(none, "timeout");
            endShare();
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
        if (options_.maxDownloads > 0 && downloadCount_ >= options_.maxDownloads && !limitReached_) {
            limitReached_ = true;
            reachedLimit = true;
        }
    }
    if (reachedLimit) {
        transfers_->report(share_event::LimitReached{downloadCount(), options_.maxDownloads});
        const char* none = nullptr;
        endReason_.compare_exchange_strong(none, "limit");
        endShare();
    }
}

void Server::endShare() {
    if (ending_.exchange(true)) return;
    // Transfers that have sent everything only wait for their recipient to
    // hang up; the share waits for them too, without a word.
    const int inFlight = transfers_->sending();
    if (inFlight > 0)
        transfers_->report(share_event::WaitingForTransfers{inFlight});
    // The accept loop stops the server once nothing is in flight.
    wake();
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
