#include "bases/WebRTC/detail/StunServerChoice.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

namespace pwg::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
constexpr std::uint16_t BINDING_REQUEST = 0x0001;
constexpr std::uint16_t BINDING_SUCCESS = 0x0101;
constexpr std::size_t HEADER_SIZE = 20;
constexpr auto RETRANSMIT_EVERY = std::chrono::milliseconds(500);
// How often a wait looks at `stop`.
constexpr auto STOP_CHECK = std::chrono::milliseconds(50);

using TransactionId = std::array<std::uint8_t, 12>;

struct Probe {
    int fd = -1;
    TransactionId transaction{};
    enum class State { PENDING, ANSWERED, FAILED } state = State::FAILED;
};

std::array<std::uint8_t, HEADER_SIZE> bindingRequest(const TransactionId& transaction) {
    std::array<std::uint8_t, HEADER_SIZE> message{};
    message[0] = BINDING_REQUEST >> 8;
    message[1] = BINDING_REQUEST & 0xff;
    // Length 0: no attributes.
    for (int i = 0; i < 4; ++i) message[4 + i] = (MAGIC_COOKIE >> (24 - 8 * i)) & 0xff;
    std::memcpy(message.data() + 8, transaction.data(), transaction.size());
    return message;
}

bool isBindingSuccessFor(const std::uint8_t* data, std::size_t size,
                         const TransactionId& transaction) {
    if (size < HEADER_SIZE) return false;
    const std::uint16_t type = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    const std::uint32_t cookie = (std::uint32_t(data[4]) << 24) | (std::uint32_t(data[5]) << 16) |
                                 (std::uint32_t(data[6]) << 8) | std::uint32_t(data[7]);
    return type == BINDING_SUCCESS && cookie == MAGIC_COOKIE &&
           std::memcmp(data + 8, transaction.data(), transaction.size()) == 0;
}

// A socket connected to the server, so that a refusing host shows as an
// error on it; -1 when the server has no usable address.
int connectedSocket(const std::string& server) {
    const auto hostPort = stunHostPort(server);
    if (!hostPort) return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(hostPort->second);
    if (::getaddrinfo(hostPort->first.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        return -1;
    int fd = -1;
    for (const addrinfo* address = found; address && fd < 0; address = address->ai_next) {
        fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      address->ai_protocol);
        if (fd >= 0 && ::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> stunHostPort(const std::string& server) {
    std::string rest;
    if (server.rfind("stun://", 0) == 0)
        rest = server.substr(7);
    else if (server.rfind("stun:", 0) == 0)
        rest = server.substr(5);
    else
        return std::nullopt;
    std::string host;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return std::nullopt;
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (host.empty() || port.empty() || error != std::errc() || end != port.data() + port.size() ||
        value == 0 || value > 65535)
        return std::nullopt;
    return std::make_pair(host, static_cast<std::uint16_t>(value));
}

std::optional<std::string> firstAnsweringStunServer(const std::vector<std::string>& servers,
                                                    std::chrono::milliseconds wait,
                                                    const std::atomic<bool>* stop) {
    std::random_device random;
    std::vector<Probe> probes(servers.size());
    const auto deadline = Clock::now() + wait;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        probes[i].fd = connectedSocket(servers[i]);
        if (probes[i].fd < 0) continue;
        probes[i].state = Probe::State::PENDING;
        for (auto& byte : probes[i].transaction) byte = static_cast<std::uint8_t>(random());
    }
    const auto send = [](Probe& probe) {
        const auto request = bindingRequest(probe.transaction);
        if (::send(probe.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK)
            probe.state = Probe::State::FAILED;
    };
    // The first in order that answered, once no server before it can still.
    const auto choice = [&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < probes.size(); ++i) {
            if (probes[i].state == Probe::State::ANSWERED) return i;
            if (probes[i].state == Probe::State::PENDING) return std::nullopt;
        }
        return probes.size();
    };

    auto nextSend = Clock::now();
    std::optional<std::size_t> chosen;
    while (true) {
        chosen = choice();
        if (chosen) break;
        const auto now = Clock::now();
        if (now >= deadline || (stop && stop->load())) break;
        if (now >= nextSend) {
            for (auto& probe : probes)
                if (probe.state == Probe::State::PENDING) send(probe);
            nextSend = now + RETRANSMIT_EVERY;
            continue;
        }
        std::vector<pollfd> polled;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < probes.size(); ++i) {
            if (probes[i].state != Probe::State::PENDING) continue;
            polled.push_back(pollfd{probes[i].fd, POLLIN, 0});
            index.push_back(i);
        }
        const auto slice = std::min<Clock::duration>(
            {deadline - now, nextSend - now, Clock::duration(STOP_CHECK)});
        const int timeoutMs = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(slice).count());
        if (::poll(polled.data(), polled.size(), timeoutMs) <= 0) continue;
        for (std::size_t k = 0; k < polled.size(); ++k) {
            if (polled[k].revents == 0) continue;
            Probe& probe = probes[index[k]];
            std::array<std::uint8_t, 1500> reply{};
            const auto size = ::recv(probe.fd, reply.data(), reply.size(), 0);
            if (size < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    probe.state = Probe::State::FAILED;
                continue;
            }
            if (isBindingSuccessFor(reply.data(), static_cast<std::size_t>(size),
                                    probe.transaction))
                probe.state = Probe::State::ANSWERED;
        }
    }
    if (!chosen) {
        // Out of time: the first that did answer, if any.
        for (std::size_t i = 0; i < probes.size() && !chosen; ++i)
            if (probes[i].state == Probe::State::ANSWERED) chosen = i;
    }
    for (const auto& probe : probes)
        if (probe.fd >= 0) ::close(probe.fd);
    if (!chosen || *chosen >= servers.size()) return std::nullopt;
    return servers[*chosen];
}

}  // namespace pwg::detail
