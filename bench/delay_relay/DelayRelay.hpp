// A UDP relay that holds every datagram for a fixed delay in each direction,
// for WebRTC benchmarks on a path with round-trip delay (the kernel here has no
// netem). A page asks GET /relay?host=H&port=P on the control port and gets a
// port R: whatever reaches R goes on to H:P after the delay, from a socket of
// the relay's own (the "back" socket), and whatever H:P answers to that socket
// goes back, after the delay, to the last sender seen at R.
//
// One thread does everything. The delay is constant, so one queue in arrival
// order is also in order of due time: the loop sends what is due, sleeps until
// the head of the queue is due or a socket is readable, and drains readable
// sockets in batches. The held payload is bounded; what does not fit is
// counted as dropped.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PayloadRing.hpp"

// An IPv4 or IPv6 socket address.
struct SocketAddress {
    union {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6;
    };
    socklen_t length = 0;

    SocketAddress() : v6{} {}
    static std::optional<SocketAddress> parse(const std::string& host, std::uint16_t port);
    std::string text() const;
    std::uint16_t port() const;
    void setPort(std::uint16_t port);
};

class DelayRelay {
  public:
    struct Options {
        SocketAddress listen;
        std::int64_t delayNs = 0;
        std::size_t queueBytes = 64u << 20;
    };

    // Opens the control port; throws std::system_error when it cannot.
    explicit DelayRelay(const Options& options);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    std::uint16_t controlPort() const;
    [[noreturn]] void run();

  private:
    enum class Role { control, connection, front, back };

    struct Pair;
    struct Connection;

    // What an epoll event points at.
    struct Endpoint {
        Role role;
        int fd = -1;
        Pair* pair = nullptr;
        Connection* connection = nullptr;
    };

    // A datagram waiting for its due time.
    struct Held {
        std::int64_t dueNs;
        std::uint32_t offset;
        std::uint32_t length;
        Endpoint* via;
        SocketAddress to;
    };

    struct Counters {
        std::uint64_t forward = 0;
        std::uint64_t backward = 0;
        std::uint64_t deepest = 0;
        std::uint64_t dropped = 0;
    };

    void watch(Endpoint& endpoint, std::uint32_t events);
    void receive(Pair& pair, bool fromFront);
    void hold(std::int64_t dueNs, const std::byte* data, std::size_t length, Endpoint& via,
              const SocketAddress& to, std::uint64_t& direction);
    void sendDue(std::int64_t nowNs);
    void sendBatch(int fd, mmsghdr* messages, std::size_t count);
    void acceptControl();
    void serveConnection(Connection& connection, std::uint32_t events);
    void closeConnection(Connection& connection);
    std::string answer(const std::string& request);
    std::string relayPort(const std::string& target);
    std::string stats() const;
    Pair& openPair(const SocketAddress& target);

    Options options_;
    int epoll_ = -1;
    Endpoint control_{Role::control};
    std::map<std::string, std::unique_ptr<Pair>> pairs_;
    std::map<int, std::unique_ptr<Connection>> connections_;
    PayloadRing payload_;
    std::deque<Held> queue_;
    std::int64_t lastDueNs_ = 0;
    Counters counters_;
    std::vector<std::byte> scratch_;
};
