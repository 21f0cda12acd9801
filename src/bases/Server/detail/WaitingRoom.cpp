/*
 * Keeps accepted sockets on the accept loop's thread until each has sent a whole request head,
 * then hands them on. admit() appends a socket to a deque in arrival order, with a deadline set at
 * that moment. addPollFds() lists the sockets in the same order for poll(). collect() then reads,
 * completes or drops them in a single pass and keeps the rest in order.
 */
#include "bases/Server/detail/WaitingRoom.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pwg::detail {

namespace {

// WAITING keeps the socket in the room, COMPLETE hands it on, and DROP closes it.
enum class ReadOutcome { WAITING, COMPLETE, DROP };

// Reads what the socket holds. A request head ends with an empty line.
ReadOutcome readAvailable(PendingConnection& connection, std::size_t headLimit) {
    char buffer[8192];
    while (true) {
        const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            // The search starts three bytes back so that a "\r\n\r\n" split across two reads is
            // still found; with "\r\n\r" already held, a new "\n" completes it.
            const std::size_t searchFrom =
                connection.received.size() > 3 ? connection.received.size() - 3 : 0;
            connection.received.append(buffer, static_cast<std::size_t>(got));
            if (connection.received.find("\r\n\r\n", searchFrom) != std::string::npos)
                return ReadOutcome::COMPLETE;
            // The limit is checked only after the search, so a head whose end arrives in the same
            // read counts as complete even when it is longer than headLimit.
            if (connection.received.size() > headLimit) return ReadOutcome::DROP;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // EAGAIN means the socket has been read empty; this relies on admit() having been given a
        // non-blocking socket, or recv would block the loop.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::WAITING;
        // The client hung up, or the connection failed, before its request was complete.
        return ReadOutcome::DROP;
    }
}

}  // namespace

// A capacity of 0 is raised to 1, because with 0 the loop in admit() would keep trying to drop
// from an empty room.
WaitingRoom::WaitingRoom(std::size_t capacity, std::chrono::milliseconds requestTimeout,
                         std::size_t headLimit)
    : capacity_(std::max<std::size_t>(1, capacity)),
      requestTimeout_(requestTimeout),
      headLimit_(headLimit) {}

// The room owns only the descriptors still waiting; those returned by collect() have left it and
// are not closed here.
WaitingRoom::~WaitingRoom() {
    for (const auto& entry : waiting_) ::close(entry.connection.fd);
}

void WaitingRoom::admit(int fd, const boost::asio::ip::tcp::endpoint& client) {
    while (waiting_.size() >= capacity_) dropOldest();
    waiting_.push_back({PendingConnection{fd, client, {}}, Clock::now() + requestTimeout_});
}

bool WaitingRoom::dropOldest() {
    if (waiting_.empty()) return false;
    ::close(waiting_.front().connection.fd);
    waiting_.pop_front();
    return true;
}

void WaitingRoom::addPollFds(std::vector<pollfd>& fds) const {
    for (const auto& entry : waiting_) fds.push_back({entry.connection.fd, POLLIN, 0});
}

std::vector<PendingConnection> WaitingRoom::collect(const pollfd* fds, std::size_t count) {
    std::vector<PendingConnection> complete;
    std::deque<Entry> still;
    const auto now = Clock::now();
    // fds[i] stands for waiting_[i] only when nothing was admitted or dropped between addPollFds()
    // and this call; entries at or past `count` are not read, but they can still time out.
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        auto& entry = waiting_[i];
        ReadOutcome outcome = ReadOutcome::WAITING;
        if (i < count && fds[i].revents != 0) outcome = readAvailable(entry.connection, headLimit_);
        // A connection that has just received part of its head but is past its deadline is dropped
        // too.
        if (outcome == ReadOutcome::WAITING && now >= entry.deadline) outcome = ReadOutcome::DROP;
        switch (outcome) {
            case ReadOutcome::COMPLETE:
                complete.push_back(std::move(entry.connection));
                break;
            case ReadOutcome::DROP:
                ::close(entry.connection.fd);
                break;
            case ReadOutcome::WAITING:
                still.push_back(std::move(entry));
                break;
        }
    }
    // Rebuilding the deque keeps the survivors in arrival order, which
    // millisecondsToNextDeadline() depends on.
    waiting_ = std::move(still);
    return complete;
}

int WaitingRoom::millisecondsToNextDeadline() const {
    if (waiting_.empty()) return -1;
    // Every connection waits equally long, so the oldest runs out first.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        waiting_.front().deadline - Clock::now());
    // The cast truncates, so adding 1 ms makes a poll() that waits this long wake at or after the
    // deadline; a deadline already past gives 1, never 0.
    return static_cast<int>(std::max<long long>(0, left.count()) + 1);
}

}  // namespace pwg::detail
