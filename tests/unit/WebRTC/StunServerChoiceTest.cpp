// Choosing the STUN server: real UDP servers on loopback that answer a
// binding request properly, late, wrongly or not at all.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "bases/WebRTC/detail/StunServerChoice.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg::detail {
namespace {

using namespace std::chrono_literals;

// One UDP server on 127.0.0.1 that treats every datagram as a binding request.
class FakeStunServer {
  public:
    // Each server gives the same kind of reply to every request: success, success after 300 ms,
    // success for an altered transaction, an error response, or no reply at all.
    enum class Reply { SUCCESS, LATE_SUCCESS, WRONG_TRANSACTION, ERROR_RESPONSE, NONE };

    // Binding with port 0 lets the kernel pick a free port, which getsockname reads back, so
    // servers in one case never clash. The thread starts last, once fd_ and port_ are set.
    explicit FakeStunServer(Reply reply) : reply_(reply) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind a UDP socket");
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() sees stop_ within one 20 ms poll, or after a late reply's sleep, and the socket is
    // closed only after the thread has ended.
    ~FakeStunServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd polled{fd_, POLLIN, 0};
            // A 20 ms poll is used rather than a blocking recvfrom, so the loop keeps checking
            // stop_.
            if (::poll(&polled, 1, 20) <= 0) continue;
            std::uint8_t request[1500];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const auto size = ::recvfrom(fd_, request, sizeof request, 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            // Datagrams shorter than the 20-byte STUN header are not counted.
            if (size < 20) continue;
            // The count comes before the reply choice, so a silent server still counts every
            // request.
            ++requests_;
            if (reply_ == Reply::NONE) continue;
            if (reply_ == Reply::LATE_SUCCESS) std::this_thread::sleep_for(300ms);
            // Header only: type, length 0, the request's cookie and transaction.
            std::uint8_t answer[20];
            // Copying the first 20 bytes keeps the request's magic cookie (bytes 4-7) and
            // transaction ID (bytes 8-19). Clearing bytes 2-3 sets the length to zero, so no
            // attributes follow.
            std::memcpy(answer, request, 20);
            answer[0] = 0x01;
            answer[1] = reply_ == Reply::ERROR_RESPONSE ? 0x11 : 0x01;  // 0x0111 or 0x0101
            answer[2] = answer[3] = 0;
            // Flipping the last transaction byte gives a reply that matches no request sent.
            if (reply_ == Reply::WRONG_TRANSACTION) answer[19] ^= 0xff;
            ::sendto(fd_, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    Reply reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A loopback port where nothing listens: the host refuses.
std::string refusingUrl() {
    // The port is free when chosen, so a request there is expected to be refused at once rather
    // than wait for a timeout.
    return "stun:127.0.0.1:" + std::to_string(test::unusedLoopbackPort(SOCK_DGRAM));
}

TEST(StunServerChoice, TheFirstInOrderThatAnswersItsOwnRequestIsTaken) {
    using R = FakeStunServer::Reply;
    struct Case {
        const char* name;
        std::vector<R> servers;
        std::optional<std::size_t> chosen;
    };
    const std::vector<Case> cases = {
        {"one that answers", {R::SUCCESS}, 0},
        {"both answer: the first", {R::SUCCESS, R::SUCCESS}, 0},
        {"the first answers late: still the first", {R::LATE_SUCCESS, R::SUCCESS}, 0},
        {"the first is silent", {R::NONE, R::SUCCESS}, 1},
        {"the first answers another transaction", {R::WRONG_TRANSACTION, R::SUCCESS}, 1},
        {"the first answers with an error", {R::ERROR_RESPONSE, R::NONE, R::SUCCESS}, 2},
        {"none answers", {R::NONE, R::WRONG_TRANSACTION}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<FakeStunServer>> servers;
        std::vector<std::string> urls;
        for (const auto reply : c.servers) {
            servers.push_back(std::make_unique<FakeStunServer>(reply));
            urls.push_back(servers.back()->url());
        }
        // The 1500 ms wait is longer than the late server's 300 ms delay, so that first server can
        // still win.
        const auto chosen = firstAnsweringStunServer(urls, 1500ms);
        if (c.chosen) {
            EXPECT_EQ(chosen, urls[*c.chosen]);
        } else {
            EXPECT_EQ(chosen, std::nullopt);
        }
        // A server that keeps silent is asked again: a lost datagram is no verdict.
        if (c.servers.front() == R::NONE) {
            EXPECT_GE(servers.front()->requests(), 2);
        }
    }
}

TEST(StunServerChoice, RefusingUnusableAndStoppedServersAreNotWaitedFor) {
    FakeStunServer answering(FakeStunServer::Reply::SUCCESS);
    FakeStunServer silent(FakeStunServer::Reply::NONE);
    // A long wait that none of these may use up.
    const auto wait = 60s;
    const auto start = std::chrono::steady_clock::now();
    // A refused port, an empty address and an address without a port must all be skipped at once,
    // leaving the answering server to be chosen.
    EXPECT_EQ(firstAnsweringStunServer({refusingUrl(), "stun:", "stun:host-without-port",
                                        answering.url()},
                                       wait),
              answering.url());
    // An empty list answers nothing without waiting.
    EXPECT_EQ(firstAnsweringStunServer({}, wait), std::nullopt);
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    // The stop flag, set after about 200 ms, must end the wait on a silent server.
    EXPECT_EQ(firstAnsweringStunServer({silent.url()}, wait, &stop), std::nullopt);
    stopper.join();
    // One check covers all three calls: together they must take less than 30 s, half the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, wait / 2);
}

TEST(StunServerChoice, ServerUrlsAreReadAsHostAndPort) {
    using HostPort = std::optional<std::pair<std::string, std::uint16_t>>;
    const std::vector<std::pair<std::string, HostPort>> cases = {
        {"stun:stun.example.org:3478", std::make_pair("stun.example.org", 3478)},
        {"stun://stun.example.org:19302", std::make_pair("stun.example.org", 19302)},
        {"stun:[2001:db8::1]:443", std::make_pair("2001:db8::1", 443)},
        {"stun:stun.example.org", std::nullopt},
        {"stun:stun.example.org:0", std::nullopt},
        {"stun:stun.example.org:65536", std::nullopt},
        {"stun:stun.example.org:34x", std::nullopt},
        {"stun::3478", std::nullopt},
        {"stun:[2001:db8::1]443", std::nullopt},
        {"turn:stun.example.org:3478", std::nullopt},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(stunHostPort(url), expected) << url;
}

}  // namespace
}  // namespace pwg::detail
