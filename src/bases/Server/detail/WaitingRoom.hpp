#pragma once
// Connections that have not yet sent a complete request head. They wait
// here, on the accept loop's thread, costing a descriptor and no thread; a
// connection gets a thread of its own only once its request has arrived. So
// idle or slow sockets cannot use up the server's threads, and the oldest of
// them make room when too many wait.
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace pwg::detail {

struct PendingConnection {
    int fd = -1;
    boost::asio::ip::tcp::endpoint client;
    std::string received;  // the request head, and whatever followed it
};

class WaitingRoom {
  public:
    using Clock = std::chrono::steady_clock;

    WaitingRoom(std::size_t capacity, std::chrono::milliseconds requestTimeout,
                std::size_t headLimit);
    ~WaitingRoom();
    WaitingRoom(const WaitingRoom&) = delete;
    WaitingRoom& operator=(const WaitingRoom&) = delete;

    // Takes an accepted non-blocking socket; when the room is full the
    // connection that has waited longest is closed to make room.
    void admit(int fd, const boost::asio::ip::tcp::endpoint& client);
    // Closes the connection that has waited longest; false when none waits.
    bool dropOldest();

    // One pollfd per waiting connection, in the order collect() expects.
    void addPollFds(std::vector<pollfd>& fds) const;
    // After poll(): reads what arrived (`fds` as addPollFds made them) and
    // answers the connections whose request head is complete, in arrival
    // order. Drops, silently, the ones that hung up, failed, sent a head
    // longer than the limit, or waited past their time.
    std::vector<PendingConnection> collect(const pollfd* fds, std::size_t count);
    // Milliseconds until the next connection's time runs out; -1 when none waits.
    int millisecondsToNextDeadline() const;
    std::size_t size() const { return waiting_.size(); }

  private:
    struct Entry {
        PendingConnection connection;
        Clock::time_point deadline;
    };

    std::size_t capacity_;
    std::chrono::milliseconds requestTimeout_;
    std::size_t headLimit_;
    std::deque<Entry> waiting_;
};

}  // namespace pwg::detail
