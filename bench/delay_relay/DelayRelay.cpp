#include "DelayRelay.hpp"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

namespace {

// Datagrams taken or given per system call.
constexpr std::size_t BATCH = 64;
// Batches read from one socket before the others get their turn.
constexpr int MAX_BATCHES_PER_TURN = 64;
constexpr std::size_t MAX_DATAGRAM = 65536;
// How early a datagram may leave to go with others: well under the jitter a
// benchmark would notice, and it saves a wake-up per datagram at full rate.
constexpr std::int64_t COALESCE_NS = 50'000;
// While traffic flows, every socket is read on this tick; the delay must be
// several ticks long for that (the kernel holds what arrives in between).
constexpr std::int64_t READ_TICK_NS = 500'000;
constexpr std::int64_t MIN_DELAY_FOR_TICKS_NS = 4 * READ_TICK_NS;
// Kernel buffer per relay socket: what arrives between two ticks, or while
// the loop is busy with the other sockets, waits there.
constexpr int SOCKET_BUFFER_BYTES = 16 << 20;
constexpr std::size_t MAX_REQUEST_BYTES = 8192;
constexpr std::size_t MAX_CONNECTIONS = 256;
constexpr std::int64_t NEVER = INT64_MAX;
// What an IPv4 and UDP header add to a datagram on the wire.
constexpr std::size_t UDP_IP_HEADER_BYTES = 28;

std::int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::int64_t realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Room for the kernel's time stamp of a received datagram.
struct ArrivalControl {
    alignas(cmsghdr) std::byte bytes[CMSG_SPACE(sizeof(timespec))];
};

// The kernel's arrival time of a received datagram (CLOCK_REALTIME), or
// `fallback` when the message carries none.
std::int64_t arrivalNs(msghdr& message, std::int64_t fallback) {
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SO_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
            return std::int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
        }
    }
    return fallback;
}

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Raises a socket buffer past the system's cap where the process may (root in
// its network namespace), else as far as the cap allows.
void setBuffer(int fd, int forced, int plain) {
    const int bytes = SOCKET_BUFFER_BYTES;
    if (setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }
}

int openSocket(const SocketAddress& bindTo, int type) {
    const int fd = socket(bindTo.any.sa_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    if (type == SOCK_STREAM) {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    } else {
        setBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
        setBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    if (bind(fd, &bindTo.any, bindTo.length) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        fail("bind");
    }
    return fd;
}

SocketAddress boundAddress(int fd) {
    SocketAddress address;
    address.length = sizeof address.v6;
    getsockname(fd, &address.any, &address.length);
    return address;
}

std::string response(int status, const char* reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *"
           "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string failure(int status, const char* reason, const std::string& message) {
    return response(status, reason, nlohmann::json{{"error", message}}.dump());
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(const std::string& host, std::uint16_t port) {
    SocketAddress address;
    if (inet_pton(AF_INET, host.c_str(), &address.v4.sin_addr) == 1) {
        address.v4.sin_family = AF_INET;
        address.v4.sin_port = htons(port);
        address.length = sizeof address.v4;
        return address;
    }
    if (inet_pton(AF_INET6, host.c_str(), &address.v6.sin6_addr) == 1) {
        address.v6.sin6_family = AF_INET6;
        address.v6.sin6_port = htons(port);
        address.length = sizeof address.v6;
        return address;
    }
    return std::nullopt;
}

std::string SocketAddress::text() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (any.sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(port());
    }
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port());
}

std::uint16_t SocketAddress::port() const {
    return ntohs(any.sa_family == AF_INET6 ? v6.sin6_port : v4.sin_port);
}

void SocketAddress::setPort(std::uint16_t port) {
    if (any.sa_family == AF_INET6) {
        v6.sin6_port = htons(port);
    } else {
        v4.sin_port = htons(port);
    }
}

// One relayed target: `front` faces the side that was told the rewritten
// candidate, `back` talks to the target.
struct DelayRelay::Pair {
    SocketAddress target;
    std::optional<SocketAddress> client;
    Endpoint front{Role::front};
    Endpoint back{Role::back};

    ~Pair() {
        for (const int fd : {front.fd, back.fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

// A control request being read or answered; closed once answered.
struct DelayRelay::Connection {
    Endpoint endpoint{Role::connection};
    std::string request;
    std::string reply;
    std::size_t written = 0;
};

DelayRelay::DelayRelay(const Options& options)
    : options_(options),
      slots_(options.queueBytes / SlotPool::SLOT_BYTES),
      overflow_(std::make_unique_for_overwrite<std::byte[]>(BATCH * MAX_DATAGRAM)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        fail("epoll_create1");
    }
    control_.fd = openSocket(options_.listen, SOCK_STREAM);
    if (listen(control_.fd, 64) != 0) {
        fail("listen");
    }
    watch(control_, EPOLLIN);
}

DelayRelay::~DelayRelay() {
    connections_.clear();
    pairs_.clear();
    if (control_.fd >= 0) {
        close(control_.fd);
    }
    if (epoll_ >= 0) {
        close(epoll_);
    }
}

std::uint16_t DelayRelay::controlPort() const {
    return boundAddress(control_.fd).port();
}

void DelayRelay::watch(Endpoint& endpoint, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &endpoint;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, endpoint.fd, &event) != 0) {
        fail("epoll_ctl");
    }
}

void DelayRelay::run() {
    std::array<epoll_event, 64> events;
    for (;;) {
        if (ticking_ && monotonicNs() >= nextReadNs_) {
            const std::size_t received = readAll();
            nextReadNs_ = monotonicNs() + READ_TICK_NS;
            if (received == 0 && held_ == 0) {
                setTicking(false);  // idle: wake on the next arrival again
            }
        }
        sendDue(monotonicNs());
        // Woken when the earliest head is due; others due a little later go with it.
        std::int64_t wake = nextDueNs();
        if (ticking_) {
            wake = std::min(wake, nextReadNs_);
        }
        timespec timeout{};
        timespec* wait = nullptr;
        if (wake != NEVER) {
            const std::int64_t left = std::max<std::int64_t>(0, wake - monotonicNs());
            timeout.tv_sec = left / 1'000'000'000;
            timeout.tv_nsec = left % 1'000'000'000;
            wait = &timeout;
        }
        const int ready = epoll_pwait2(epoll_, events.data(), events.size(), wait, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("epoll_pwait2");
        }
        for (int i = 0; i < ready; ++i) {
            auto* endpoint = static_cast<Endpoint*>(events[i].data.ptr);
            const std::uint32_t what = events[i].events;
            switch (endpoint->role) {
                case Role::control:
                    acceptControl();
                    break;
                case Role::connection:
                    serveConnection(*endpoint->connection, what);
                    break;
                case Role::front:
                case Role::back:
                    if (what & EPOLLERR) {
                        int error = 0;
                        socklen_t length = sizeof error;
                        getsockopt(endpoint->fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    }
                    if ((what & EPOLLIN) && !ticking_) {
                        receive(*endpoint->pair, endpoint->role == Role::front);
                        if (options_.delayNs >= MIN_DELAY_FOR_TICKS_NS) {
                            setTicking(true);
                            nextReadNs_ = monotonicNs() + READ_TICK_NS;
                        }
                    }
                    break;
            }
        }
    }
}

void DelayRelay::setTicking(bool ticking) {
    if (ticking == ticking_) {
        return;
    }
    ticking_ = ticking;
    for (Pair* pair : pairList_) {
        for (Endpoint* endpoint : {&pair->front, &pair->back}) {
            epoll_event event{};
            event.events = ticking ? 0u : std::uint32_t{EPOLLIN};
            event.data.ptr = endpoint;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, endpoint->fd, &event);
        }
    }
}

std::size_t DelayRelay::readAll() {
    std::size_t received = 0;
    for (Pair* pair : pairList_) {
        received += receive(*pair, true);
        received += receive(*pair, false);
    }
    return received;
}

std::size_t DelayRelay::receive(Pair& pair, bool fromFront) {
    const int fd = fromFront ? pair.front.fd : pair.back.fd;
    Endpoint& via = fromFront ? pair.back : pair.front;
    std::array<mmsghdr, BATCH> messages;
    std::array<std::array<iovec, 2>, BATCH> vectors;
    std::array<std::uint32_t, BATCH> taken;
    std::array<SocketAddress, BATCH> senders;
    std::array<ArrivalControl, BATCH> controls;
    std::size_t received = 0;
    for (int turn = 0; turn < MAX_BATCHES_PER_TURN; ++turn) {
        // Datagrams land in free slots; with none free they are read all the
        // same (into the overflow area) and dropped.
        const std::size_t slotted = std::min(BATCH, slots_.available());
        const std::size_t wanted = slotted == 0 ? BATCH : slotted;
        for (std::size_t i = 0; i < wanted; ++i) {
            std::byte* overflow = overflow_.get() + i * MAX_DATAGRAM;
            if (slotted == 0) {
                vectors[i][0] = {overflow, MAX_DATAGRAM};
            } else {
                taken[i] = slots_.take();
                vectors[i][0] = {slots_.at(taken[i]), SlotPool::SLOT_BYTES};
                vectors[i][1] = {overflow, MAX_DATAGRAM - SlotPool::SLOT_BYTES};
            }
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &senders[i].any;
            messages[i].msg_hdr.msg_namelen = sizeof senders[i].v6;
            messages[i].msg_hdr.msg_iov = vectors[i].data();
            messages[i].msg_hdr.msg_iovlen = slotted == 0 ? 1 : 2;
            messages[i].msg_hdr.msg_control = controls[i].bytes;
            messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        }
        const int got = recvmmsg(fd, messages.data(), wanted, MSG_DONTWAIT, nullptr);
        const int error = errno;
        const std::size_t count = got < 0 ? 0 : static_cast<std::size_t>(got);
        const std::int64_t now = monotonicNs();
        const std::int64_t realtimeOffset = realtimeNs() - now;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t length = messages[i].msg_len;
            if (slotted == 0) {
                ++counters_.dropped;
                continue;
            }
            if (fromFront) {
                senders[i].length = messages[i].msg_hdr.msg_namelen;
                pair.client = senders[i];
            } else if (!pair.client) {
                slots_.give(taken[i]);  // nobody to answer yet
                continue;
            }
            Held held{.slot = taken[i],
                      .length = static_cast<std::uint32_t>(length),
                      .to = fromFront ? pair.target : *pair.client};
            if (length > SlotPool::SLOT_BYTES) {
                // Larger than a slot (a loopback-sized datagram): on the heap, within
                // the same byte bound.
                if (largeBytes_ + length <= options_.queueBytes) {
                    held.large = std::make_unique_for_overwrite<std::byte[]>(length);
                    std::memcpy(held.large.get(), slots_.at(taken[i]), SlotPool::SLOT_BYTES);
                    std::memcpy(held.large.get() + SlotPool::SLOT_BYTES,
                                overflow_.get() + i * MAX_DATAGRAM, length - SlotPool::SLOT_BYTES);
                    largeBytes_ += length;
                }
                slots_.give(taken[i]);
                if (!held.large) {
                    ++counters_.dropped;
                    continue;
                }
            }
            // The delay counts from the datagram's arrival in the kernel, so that a
            // late read does not lengthen it; the queue stays in order of due time.
            const std::int64_t arrived = std::min(
                now, arrivalNs(messages[i].msg_hdr, now + realtimeOffset) - realtimeOffset);
            held.dueNs = std::max(arrived + options_.delayNs, via.lastDueNs + wireNs(length));
            via.lastDueNs = held.dueNs;
            via.outgoing.push_back(std::move(held));
            ++(fromFront ? counters_.forward : counters_.backward);
            counters_.deepest = std::max<std::uint64_t>(counters_.deepest, ++held_);
        }
        if (slotted != 0) {
            for (std::size_t i = wanted; i > count; --i) {
                slots_.give(taken[i - 1]);
            }
        }
        received += count;
        if (got < 0 && error == EINTR) {
            continue;
        }
        if (count < wanted) {
            break;
        }
        // What came earlier may be due by now: a long drain must not hold it up.
        sendDue(now);
    }
    return received;
}

std::int64_t DelayRelay::wireNs(std::size_t length) const {
    if (options_.rateBitsPerSecond <= 0) {
        return 0;
    }
    return std::llround((length + UDP_IP_HEADER_BYTES) * 8 * 1e9 / options_.rateBitsPerSecond);
}

std::int64_t DelayRelay::nextDueNs() const {
    std::int64_t next = NEVER;
    for (const Pair* pair : pairList_) {
        for (const Endpoint* endpoint : {&pair->front, &pair->back}) {
            if (!endpoint->outgoing.empty()) {
                next = std::min(next, endpoint->outgoing.front().dueNs);
            }
        }
    }
    return next;
}

void DelayRelay::sendDue(std::int64_t nowNs) {
    // Datagrams due within a few microseconds leave together: one wake-up and
    // one call per socket instead of one per datagram.
    const std::int64_t limit = nowNs + COALESCE_NS;
    for (Pair* pair : pairList_) {
        for (Endpoint* via : {&pair->front, &pair->back}) {
            while (!via->outgoing.empty() && via->outgoing.front().dueNs <= limit) {
                std::size_t count = 1;
                while (count < BATCH && count < via->outgoing.size() &&
                       via->outgoing[count].dueNs <= limit) {
                    ++count;
                }
                sendBatch(*via, count);
            }
        }
    }
}

void DelayRelay::sendBatch(Endpoint& via, std::size_t count) {
    std::array<mmsghdr, BATCH> messages;
    std::array<iovec, BATCH> vectors;
    for (std::size_t i = 0; i < count; ++i) {
        Held& held = via.outgoing[i];
        vectors[i] = {held.large ? held.large.get() : slots_.at(held.slot), held.length};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &held.to.any;
        messages[i].msg_hdr.msg_namelen = held.to.length;
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < count) {
        const int sent = sendmmsg(via.fd, messages.data() + done, count - done, MSG_DONTWAIT);
        if (sent >= 0) {
            done += sent;
        } else if (errno != EINTR) {
            // This datagram cannot leave: no route, or a send buffer still full
            // after 16 MiB, as on a congested link. It is lost.
            ++counters_.dropped;
            ++done;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        Held& held = via.outgoing.front();
        if (held.large) {
            largeBytes_ -= held.length;
        } else {
            slots_.give(held.slot);
        }
        via.outgoing.pop_front();
        --held_;
    }
}

void DelayRelay::acceptControl() {
    for (;;) {
        const int fd = accept4(control_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        if (connections_.size() >= MAX_CONNECTIONS) {
            close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->endpoint.fd = fd;
        connection->endpoint.connection = connection.get();
        Connection& added = *connections_.emplace(fd, std::move(connection)).first->second;
        watch(added.endpoint, EPOLLIN);
    }
}

void DelayRelay::serveConnection(Connection& connection, std::uint32_t events) {
    const int fd = connection.endpoint.fd;
    if (connection.reply.empty()) {
        if (events & EPOLLERR) {
            closeConnection(connection);
            return;
        }
        std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got > 0) {
                connection.request.append(buffer.data(), got);
                if (connection.request.size() > MAX_REQUEST_BYTES) {
                    break;
                }
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            closeConnection(connection);
            return;
        }
        if (connection.request.size() > MAX_REQUEST_BYTES) {
            connection.reply = failure(431, "Request Header Fields Too Large", "request too large");
        } else if (connection.request.find("\r\n\r\n") != std::string::npos) {
            connection.reply = answer(connection.request);
        } else {
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.ptr = &connection.endpoint;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
    }
    while (connection.written < connection.reply.size()) {
        const ssize_t put = send(fd, connection.reply.data() + connection.written,
                                 connection.reply.size() - connection.written, MSG_NOSIGNAL);
        if (put >= 0) {
            connection.written += put;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else if (errno != EINTR) {
            break;
        }
    }
    closeConnection(connection);
}

void DelayRelay::closeConnection(Connection& connection) {
    const int fd = connection.endpoint.fd;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    connections_.erase(fd);
}

std::string DelayRelay::answer(const std::string& request) {
    const std::string_view line(request.data(), request.find("\r\n"));
    const std::size_t methodEnd = line.find(' ');
    const std::size_t targetEnd =
        methodEnd == std::string_view::npos ? methodEnd : line.find(' ', methodEnd + 1);
    if (targetEnd == std::string_view::npos) {
        return failure(400, "Bad Request", "malformed request line");
    }
    if (line.substr(0, methodEnd) != "GET") {
        return failure(405, "Method Not Allowed", "only GET is answered");
    }
    const auto target =
        boost::urls::parse_origin_form(line.substr(methodEnd + 1, targetEnd - methodEnd - 1));
    if (!target) {
        return failure(400, "Bad Request", "malformed request target");
    }
    if (target->path() == "/stats") {
        return response(200, "OK", stats());
    }
    if (target->path() != "/relay") {
        return failure(404, "Not Found", "no such path");
    }
    const auto params = target->params();
    const auto host = params.find("host");
    const auto port = params.find("port");
    if (host == params.end() || port == params.end()) {
        return failure(400, "Bad Request", "host and port are required");
    }
    const std::string portText = (*port).value;
    unsigned portNumber = 0;
    const auto [end, error] =
        std::from_chars(portText.data(), portText.data() + portText.size(), portNumber);
    if (error != std::errc{} || end != portText.data() + portText.size() || portNumber == 0 ||
        portNumber > 65535) {
        return failure(400, "Bad Request", "port must be a number from 1 to 65535");
    }
    const auto address =
        SocketAddress::parse((*host).value, static_cast<std::uint16_t>(portNumber));
    if (!address) {
        return failure(400, "Bad Request", "host must be an IPv4 or IPv6 address");
    }
    try {
        const Pair& pair = openPair(*address);
        return response(200, "OK",
                        nlohmann::json{{"port", boundAddress(pair.front.fd).port()}}.dump());
    } catch (const std::system_error& error) {
        return failure(500, "Internal Server Error", error.what());
    }
}

std::string DelayRelay::stats() const {
    return nlohmann::json{{"forward", counters_.forward},
                          {"backward", counters_.backward},
                          {"deepest", counters_.deepest},
                          {"pending", held_},
                          {"dropped", counters_.dropped}}
        .dump();
}

DelayRelay::Pair& DelayRelay::openPair(const SocketAddress& target) {
    const std::string key = target.text();
    if (const auto found = pairs_.find(key); found != pairs_.end()) {
        return *found->second;
    }
    auto pair = std::make_unique<Pair>();
    pair->target = target;
    pair->front.pair = pair->back.pair = pair.get();
    SocketAddress local = options_.listen;
    local.setPort(0);
    pair->front.fd = openSocket(local, SOCK_DGRAM);
    // The back socket talks to the target, so it needs the target's family; a
    // target of the other family is reached from the wildcard address.
    SocketAddress back = local;
    if (target.any.sa_family != local.any.sa_family) {
        back = target;
        if (back.any.sa_family == AF_INET6) {
            back.v6.sin6_addr = in6addr_any;
        } else {
            back.v4.sin_addr.s_addr = htonl(INADDR_ANY);
        }
        back.setPort(0);
    }
    pair->back.fd = openSocket(back, SOCK_DGRAM);
    watch(pair->front, ticking_ ? 0u : std::uint32_t{EPOLLIN});
    watch(pair->back, ticking_ ? 0u : std::uint32_t{EPOLLIN});
    pairList_.push_back(pair.get());
    return *pairs_.emplace(key, std::move(pair)).first->second;
}
