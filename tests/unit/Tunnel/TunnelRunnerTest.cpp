#include "bases/Tunnel/TunnelRunner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Tunnel/AsyncTunnelClient.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

namespace asio = boost::asio;

// A tunnel client whose connect succeeds, fails, throws or waits until shut
// down; once up it listens until shut down.
class FakeClient : public AsyncTunnelClient {
  public:
    enum class Connect { SUCCEED, THROW, HANG };
    explicit FakeClient(Connect behaviour, std::string url = "https://4242.tunnel.test")
        : behaviour_(behaviour), url_(std::move(url)) {}

    asio::awaitable<bool> connect() override {
        if (behaviour_ == Connect::THROW) throw ConnectionError("handshake refused");
        if (behaviour_ == Connect::HANG) {
            co_await waitForShutdown();
            co_return false;
        }
        connected_ = true;
        co_return true;
    }
    asio::awaitable<void> listen() override {
        co_await waitForShutdown();
        listenEnded = true;
    }
    asio::awaitable<void> shutdown() override {
        ++shutdowns;
        shutDown_ = true;
        if (waiting_) waiting_->cancel();
        co_return;
    }
    std::optional<std::string> getTunnelURL() const override {
        return connected_ ? std::optional(url_) : std::nullopt;
    }

    std::atomic<int> shutdowns{0};
    std::atomic<bool> listenEnded{false};

  private:
    asio::awaitable<void> waitForShutdown() {
        if (shutDown_) co_return;
        waiting_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await waiting_->async_wait(asio::as_tuple(asio::use_awaitable));
        // The timer belongs to the runner's loop, which ends before this
        // client (the test keeps it) does.
        waiting_.reset();
    }

    Connect behaviour_;
    std::string url_;
    bool connected_ = false;
    bool shutDown_ = false;
    std::optional<asio::steady_timer> waiting_;
};

// A runner type derived at run time from the base type, replacing only
// createClient, as the service-chosen tunnel does.
class ScriptedRunner : public TunnelRunnerDecorator {
  public:
    ScriptedRunner(std::unique_ptr<TunnelRunner> base,
                   std::function<std::shared_ptr<FakeClient>()> make)
        : TunnelRunnerDecorator(std::move(base)), make_(std::move(make)) {}
    std::shared_ptr<TunnelClient> createClient(std::uint16_t, const TunnelClientOptions&) override {
        auto client = make_();
        clients.push_back(client);
        return client;
    }
    std::vector<std::shared_ptr<FakeClient>> clients;

  private:
    std::function<std::shared_ptr<FakeClient>()> make_;
};

std::unique_ptr<ScriptedRunner> scriptedRunner(std::function<std::shared_ptr<FakeClient>()> make) {
    return std::make_unique<ScriptedRunner>(tunnelRunnerClass()(1234), std::move(make));
}

TEST(TunnelRunnerTest, EndpointForUrls) {
    const struct {
        const char* url;
        const char* domain;
        const char* link;
    } cases[] = {
        {"https://4711.tunnel.test/", "4711.tunnel.test", "https://4711.tunnel.test/"},
        {"https://4711.tunnel.test", "4711.tunnel.test", "https://4711.tunnel.test/"},
        {"https://share.example.org:8443", "share.example.org:8443",
         "https://share.example.org:8443/"},
        {"http://127.0.0.1:9000/base", "127.0.0.1:9000", "http://127.0.0.1:9000/base/"},
        // A URL without a scheme (a bore command's output) has no network location.
        {"bore.example:31337", "", "bore.example:31337/"},
    };
    for (const auto& c : cases) {
        const auto endpoint = TunnelRunner::endpointFor(c.url);
        EXPECT_EQ(endpoint.domain, c.domain) << c.url;
        EXPECT_EQ(endpoint.link, c.link) << c.url;
    }
}

TEST(TunnelRunnerTest, StartsOnceAndStopsHarmlesslyTwice) {
    auto runner =
        scriptedRunner([] { return std::make_shared<FakeClient>(FakeClient::Connect::SUCCEED); });
    EXPECT_EQ(runner->getTunnelType(), "default");
    EXPECT_EQ(runner->fileSize(), 1234u);

    const auto endpoint = runner->start(8080);
    EXPECT_EQ(endpoint.link, "https://4242.tunnel.test/");
    EXPECT_EQ(endpoint.domain, "4242.tunnel.test");

    try {
        runner->start(8080);
        ADD_FAILURE() << "second start accepted";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Tunnel already started");
    }
    ASSERT_EQ(runner->clients.size(), 1u);
    const auto first = runner->clients[0];
    EXPECT_EQ(first->shutdowns, 0) << "the running tunnel must be left alone";

    runner->stop();
    EXPECT_EQ(first->shutdowns, 1);
    EXPECT_TRUE(first->listenEnded);
    runner->stop();
    EXPECT_EQ(first->shutdowns, 1);

    // Idle again: a new start builds a new client.
    runner->start(8081);
    EXPECT_EQ(runner->clients.size(), 2u);
}

TEST(TunnelRunnerTest, FailedStartsPassTheFailureOnAndLeaveTheRunnerIdle) {
    int attempt = 0;
    auto runner = scriptedRunner([&attempt]() -> std::shared_ptr<FakeClient> {
        ++attempt;
        if (attempt == 1) throw ValueError("no client for you");
        if (attempt == 2) return std::make_shared<FakeClient>(FakeClient::Connect::THROW);
        return std::make_shared<FakeClient>(FakeClient::Connect::SUCCEED);
    });
    try {
        runner->start(1);
        ADD_FAILURE() << "createClient's failure was lost";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "no client for you");
    }
    try {
        runner->start(1);
        ADD_FAILURE() << "the thread's failure was lost";
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "handshake refused");
    }
    EXPECT_EQ(runner->start(1).link, "https://4242.tunnel.test/");
}

TEST(TunnelRunnerTest, LeavingTheScopeByAFailureStopsTheTunnel) {
    auto runner =
        scriptedRunner([] { return std::make_shared<FakeClient>(FakeClient::Connect::SUCCEED); });
    try {
        TunnelScope scope(*runner);
        scope.runner().start(8080);
        throw std::logic_error("server phase failed");
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "server phase failed");
    }
    ASSERT_EQ(runner->clients.size(), 1u);
    EXPECT_EQ(runner->clients[0]->shutdowns, 1);
    EXPECT_TRUE(runner->clients[0]->listenEnded);
}

TEST(TunnelRunnerTest, CtrlCWhileWaitingStopsTheTunnel) {
    auto runner =
        scriptedRunner([] { return std::make_shared<FakeClient>(FakeClient::Connect::HANG); });
    interrupt::request();
    EXPECT_THROW(runner->start(8080), UserInterrupt);
    interrupt::clear();
    ASSERT_EQ(runner->clients.size(), 1u);
    EXPECT_EQ(runner->clients[0]->shutdowns, 1);
    // The connect that waited has ended and the runner is idle.
    runner->clients.clear();
}

TEST(TunnelRunnerTest, BuiltInTunnelThatDoesNotAnswerTheProbe) {
    // Nothing listens on the port named here, so the HTTPS probe gets no answer.
    test::ScopedEnv host("PWG_TUNNEL_HOST", "127.0.0.1:9");
    TunnelRunner runner(10);
    try {
        runner.start(8080);
        ADD_FAILURE() << "start succeeded without a server";
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "Cannot connect to any Parcelwing server.");
    }
    EXPECT_THROW(runner.start(8080), ConnectionError) << "a failed start must leave it idle";
}

}  // namespace
}  // namespace pwg
