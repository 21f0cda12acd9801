// A UDP relay that holds every datagram for a fixed delay in each direction,
// for WebRTC benchmarks on a path with round-trip delay (the kernel here has no
// netem). A page asks GET /relay?host=H&port=P on the control port and gets a
// port R: whatever reaches R goes on to H:P after the delay, from a socket of
// the relay's own (the "back" socket), and whatever H:P answers to that socket
// goes back, after the delay, to the last sender seen at R.
//
// One thread does everything, and it is built to wake as seldom as it can
// (on a virtual machine a wake-up costs more than relaying a datagram):
// - the delay counts from the kernel's arrival stamp of each datagram, so
//   reading late does not lengthen it: while traffic flows the relay reads
//   every socket on a fixed tick instead of waking for each arrival;
// - the delay is constant, so each socket's outgoing queue is in order of due
//   time: the relay sleeps until the earliest head is due and sends, in one
//   call per socket, everything due within a few microseconds.
// The held datagrams are bounded; what does not fit is counted as dropped.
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

#include "SlotPool.hpp"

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
        // Each direction of a relayed port as a link of this rate (0: no limit):
        // a datagram leaves no sooner than the one before it plus its own time
        // on the wire.
        double rateBitsPerSecond = 0;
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

    // A datagram waiting for its due time: in a slot, or on the heap when it
    // is larger than a slot.
    struct Held {
        std::int64_t dueNs;
        std::uint32_t slot;
        std::uint32_t length;
        std::unique_ptr<std::byte[]> large;
        SocketAddress to;
    };

    // What an epoll event points at; a relay socket also keeps the datagrams
    // that leave by it.
    struct Endpoint {
        Role role;
        int fd = -1;
        Pair* pair = nullptr;
        Connection* connection = nullptr;
        std::deque<Held> outgoing;
        std::int64_t lastDueNs = 0;
    };

    struct Counters {
        std::uint64_t forward = 0;
        std::uint64_t backward = 0;
        std::uint64_t deepest = 0;
        std::uint64_t dropped = 0;
    };

    void watch(Endpoint& endpoint, std::uint32_t events);
    void setTicking(bool ticking);
    std::size_t readAll();
    std::size_t receive(Pair& pair, bool fromFront);
    void sendDue(std::int64_t nowNs);
    std::int64_t nextDueNs() const;
    std::int64_t wireNs(std::size_t length) const;
    void sendBatch(Endpoint& via, std::size_t count);
    void acceptControl();
    void serveConnection(Connection& connection, std::uint32_t events);
    void closeConnection(Connection& connection);
    std::string answer(const std::string& request);
    std::string stats() const;
    Pair& openPair(const SocketAddress& target);

    Options options_;
    int epoll_ = -1;
    Endpoint control_{Role::control};
    std::map<std::string, std::unique_ptr<Pair>> pairs_;
    std::vector<Pair*> pairList_;
    std::map<int, std::unique_ptr<Connection>> connections_;
    SlotPool slots_;
    std::size_t largeBytes_ = 0;
    std::size_t held_ = 0;
    // Reading on a tick (relay sockets not watched) while traffic flows.
    bool ticking_ = false;
    std::int64_t nextReadNs_ = 0;
    Counters counters_;
    // Where the part of a datagram beyond its slot lands, per datagram of a
    // batch; also where datagrams that find no free slot are read to be dropped.
    std::unique_ptr<std::byte[]> overflow_;
};
