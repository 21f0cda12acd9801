#include "bases/Tunnel/AsyncTunnelThread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bases/Tunnel/AsyncTunnelClient.hpp"

namespace pwg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = ReconnectResult::Outcome;

// A client whose tunnel is lost as soon as it listens the first time; each
// reconnect attempt answers the next scripted outcome (the last one repeats)
// and records whether the old address was asked for. Once reconnected it
// listens until shut down.
class LosingClient : public AsyncTunnelClient {
  public:
    explicit LosingClient(std::vector<ReconnectResult> script) : script_(std::move(script)) {}

    asio::awaitable<bool> connect() override {
        url_ = "https://4711.tunnel.test/";
        co_return true;
    }
    asio::awaitable<void> listen() override {
        if (listens_++ == 0) co_return;
        timer_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
        timer_.reset();
    }
    asio::awaitable<void> shutdown() override {
        if (timer_) timer_->cancel();
        co_return;
    }
    asio::awaitable<ReconnectResult> reconnect(bool sameAddress,
                                               std::chrono::milliseconds) override {
        const auto result = script_[std::min(attempts_, script_.size() - 1)];
        ++attempts_;
        {
            std::lock_guard lock(mutex_);
            askedSame_.push_back(sameAddress);
        }
        if (result.outcome == Outcome::CONNECTED)
            url_ = sameAddress ? "https://4711.tunnel.test/" : "https://5000.tunnel.test/";
        co_return result;
    }
    std::optional<std::string> getTunnelURL() const override { return url_; }

    std::vector<bool> askedSame() const {
        std::lock_guard lock(mutex_);
        return askedSame_;
    }

  private:
    std::vector<ReconnectResult> script_;
    std::size_t attempts_ = 0;
    int listens_ = 0;
    std::optional<std::string> url_;
    std::optional<asio::steady_timer> timer_;
    mutable std::mutex mutex_;
    std::vector<bool> askedSame_;
};

// The events a watch heard, in order.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> events;
    TunnelEvents events_() {
        return {.lost = [this] { add("lost"); },
                .restored = [this](const std::string& url) { add("restored " + url); },
                .failed = [this](const std::string& reason) { add("failed " + reason); }};
    }
    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    bool waitForCount(std::size_t n, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (snapshot().size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

const ReconnectPolicy FAST{.firstPause = 10ms,
                           .longestPause = 40ms,
                           .attemptLimit = 100ms,
                           .giveUpAfter = 400ms,
                           .sameAddressRefusals = 2};

struct Started {
    std::shared_ptr<LosingClient> client;
    std::shared_ptr<AsyncTunnelThread> thread;
};

Started start(std::vector<ReconnectResult> script, Heard& heard) {
    auto client = std::make_shared<LosingClient>(std::move(script));
    auto queue = std::make_shared<TunnelResultQueue>();
    auto thread = std::make_shared<AsyncTunnelThread>(client, queue, FAST);
    auto watch = std::make_shared<TunnelWatch>();
    watch->setEvents(heard.events_());
    thread->setWatch(watch);
    thread->start();
    const auto result = queue->waitFor(5s);
    EXPECT_TRUE(result && result->success);
    return {client, thread};
}

TEST(AsyncTunnelThreadTest, ALostTunnelIsRestoredAtTheOldAddressOrAfterRefusalsAtANewOne) {
    const ReconnectResult failed{Outcome::FAILED, "connection refused"};
    const ReconnectResult refused{Outcome::REFUSED, "the server refused: port taken"};
    const ReconnectResult connected{Outcome::CONNECTED, {}};
    const struct {
        const char* name;
        std::vector<ReconnectResult> script;
        std::vector<bool> askedSame;
        std::string restoredAt;
    } cases[] = {
        // An unreachable server does not count against the old address.
        {"server back after failures",
         {failed, failed, failed, connected},
         {true, true, true, true},
         "https://4711.tunnel.test/"},
        {"old address refused twice",
         {refused, refused, connected},
         {true, true, false},
         "https://5000.tunnel.test/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Heard heard;
        auto [client, thread] = start(c.script, heard);
        ASSERT_TRUE(heard.waitForCount(2));
        EXPECT_EQ(heard.snapshot(), (std::vector<std::string>{"lost", "restored " + c.restoredAt}));
        EXPECT_EQ(client->askedSame(), c.askedSame);
        thread->kill();
        EXPECT_TRUE(thread->join(2s));
    }
}

TEST(AsyncTunnelThreadTest, ATunnelThatCannotBeRestoredIsGivenUpInTime) {
    Heard heard;
    const auto started = std::chrono::steady_clock::now();
    auto [client, thread] = start({{Outcome::FAILED, "connection refused"}}, heard);
    ASSERT_TRUE(heard.waitForCount(2));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, FAST.giveUpAfter);
    EXPECT_LT(elapsed, FAST.giveUpAfter + FAST.attemptLimit + 500ms);
    const auto events = heard.snapshot();
    EXPECT_EQ(events[0], "lost");
    EXPECT_EQ(events[1],
              "failed The tunnel connection could not be restored within 0.4 seconds "
              "(connection refused).");
    // Pauses of 10, 20, then 40 ms until the 400 ms are over: a dozen attempts
    // or so, not the thousands of a busy loop, and not a single one either.
    EXPECT_GE(client->askedSame().size(), 6u);
    EXPECT_LE(client->askedSame().size(), 14u);
    EXPECT_TRUE(thread->join(2s)) << "the worker ends once the tunnel is given up";
}

TEST(AsyncTunnelThreadTest, KillDuringThePauseBetweenAttemptsEndsAtOnce) {
    Heard heard;
    auto client = std::make_shared<LosingClient>(
        std::vector<ReconnectResult>{{Outcome::FAILED, "connection refused"}});
    auto queue = std::make_shared<TunnelResultQueue>();
    auto thread = std::make_shared<AsyncTunnelThread>(
        client, queue, ReconnectPolicy{.firstPause = 60s, .giveUpAfter = 120s});
    auto watch = std::make_shared<TunnelWatch>();
    watch->setEvents(heard.events_());
    thread->setWatch(watch);
    thread->start();
    ASSERT_TRUE(heard.waitForCount(1));
    std::this_thread::sleep_for(50ms);  // into the first pause
    const auto killed = std::chrono::steady_clock::now();
    thread->kill();
    EXPECT_TRUE(thread->join(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 500ms);
    EXPECT_EQ(heard.snapshot(), std::vector<std::string>{"lost"}) << "a stop is no failure";
}

TEST(AsyncTunnelThreadTest, AClientThatCannotReconnectIsGivenUpAtOnce) {
    Heard heard;
    auto [client, thread] = start({ReconnectResult{}}, heard);
    ASSERT_TRUE(heard.waitForCount(2, 1s));
    EXPECT_EQ(client->askedSame().size(), 1u);
    EXPECT_TRUE(thread->join(2s));
}

}  // namespace
}  // namespace pwg
