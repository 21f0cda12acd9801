#include "bases/Tunnel/AsyncTunnelThread.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Tunnel/AsyncTunnelClient.hpp"

namespace asio = boost::asio;

namespace pwg {

namespace {
constexpr auto CLIENT_SHUTDOWN_WAIT = std::chrono::seconds(2);

const Logger& logger() {
    static const Logger instance = getLogger("Tunnel");
    return instance;
}

std::string secondsText(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(duration.count()) / 1000.0);
    return text;
}
}  // namespace

struct AsyncTunnelThread::Loop {
    asio::io_context context{1};
    // Touched only on the loop: set when kill() has asked the tunnel to end,
    // which also ends a pause between reconnect attempts.
    bool stopping = false;
    asio::cancellation_signal stopSignal;
};

AsyncTunnelThread::AsyncTunnelThread(std::shared_ptr<AsyncTunnelClient> client,
                                     std::shared_ptr<TunnelResultQueue> resultQueue,
                                     ReconnectPolicy policy)
    : TunnelThread(std::move(resultQueue)),
      client_(std::move(client)),
      policy_(policy),
      loop_(std::make_unique<Loop>()) {}

AsyncTunnelThread::~AsyncTunnelThread() = default;

namespace {

// Registers a lost tunnel again following `policy`. True when it is back;
// false when it was stopped or given up (the watch is told of the latter).
asio::awaitable<bool> restore(AsyncTunnelClient& client, const ReconnectPolicy& policy,
                              bool& stopping, asio::cancellation_signal& stopSignal,
                              TunnelWatch& watch) {
    using Outcome = ReconnectResult::Outcome;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + policy.giveUpAfter;
    auto pause = policy.firstPause;
    int refusals = 0;
    std::string lastProblem = "no attempt could be made";
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stopping) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const bool sameAddress = refusals < policy.sameAddressRefusals;
        const auto result =
            co_await client.reconnect(sameAddress, std::min(policy.attemptLimit, left));
        if (result.outcome == Outcome::CONNECTED) co_return true;
        if (result.outcome == Outcome::STOPPED || stopping) co_return false;
        lastProblem = result.detail.empty() ? "no answer" : result.detail;
        logger().info("Reconnect attempt failed: " + lastProblem);
        if (result.outcome == Outcome::UNSUPPORTED) break;
        if (result.outcome == Outcome::REFUSED && sameAddress) ++refusals;

        const auto wait = std::min<Clock::duration>(pause, deadline - Clock::now());
        if (wait <= Clock::duration::zero()) break;
        timer.expires_after(wait);
        auto [error] = co_await timer.async_wait(
            asio::bind_cancellation_slot(stopSignal.slot(), asio::as_tuple(asio::use_awaitable)));
        if (error || stopping) co_return false;
        pause = std::min(pause * 2, policy.longestPause);
    }
    if (stopping) co_return false;
    const std::string reason = "The tunnel connection could not be restored within " +
                               secondsText(policy.giveUpAfter) + " seconds (" + lastProblem + ").";
    logger().error(reason);
    watch.failed(reason);
    co_return false;
}

// Runs on the loop: no new reconnect attempt or pause after this, and the
// client shuts down. A coroutine of its own (not a lambda's), so its frame
// holds everything it uses.
asio::awaitable<void> endTunnel(bool& stopping, asio::cancellation_signal& stopSignal,
                                std::shared_ptr<AsyncTunnelClient> client) {
    stopping = true;
    stopSignal.emit(asio::cancellation_type::terminal);
    co_await client->shutdown();
}

}  // namespace

void AsyncTunnelThread::run() {
    auto& context = loop_->context;
    auto client = client_;
    auto queue = resultQueue();
    auto* loop = loop_.get();
    TunnelWatch& tunnelWatch = watch();
    const ReconnectPolicy policy = policy_;
    auto main = [client, queue, loop, &tunnelWatch, policy]() -> asio::awaitable<void> {
        if (!co_await client->connect()) {
            logger().error("Failed to connect to the server. Exiting.");
            // Say so at once: left unsaid, the share would sit out the whole
            // result wait for a failure that is already known.
            queue->put({false, std::nullopt});
            co_return;
        }
        std::exception_ptr failure;
        try {
            queue->put({true, client->getTunnelURL()});
            while (true) {
                co_await client->listen();
                if (loop->stopping) break;
                logger().warning("Tunnel connection lost, reconnecting");
                tunnelWatch.lost();
                if (!co_await restore(*client, policy, loop->stopping, loop->stopSignal,
                                      tunnelWatch))
                    break;
                const auto url = client->getTunnelURL().value_or("");
                logger().info("Tunnel restored: " + url);
                tunnelWatch.restored(url);
            }
        } catch (const std::exception& e) {
            logger().exception("Tunnel client failed: " + std::string(e.what()), e);
            failure = std::current_exception();
        }
        if (failure) co_await client->shutdown();
    };
    try {
        auto done = asio::co_spawn(context, main(), asio::use_future);
        context.run();
        // A loop stopped by kill() (a client that did not stop in time) has
        // left `main` unfinished: its result never comes, so do not wait.
        if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            logger().debug("Tunnel loop abandoned with the client still running");
            return;
        }
        done.get();
    } catch (...) {
        recordFailure(std::current_exception());
        queue->put({false, std::nullopt});
        kill();
    }
}

void AsyncTunnelThread::kill() {
    if (!client_) return;
    auto& context = loop_->context;
    auto stop = [this] { return endTunnel(loop_->stopping, loop_->stopSignal, client_); };
    try {
        if (onWorkerThread()) {
            // The loop has returned; finish the shutdown on it right here.
            context.restart();
            asio::co_spawn(context, stop(), asio::detached);
            context.run_for(CLIENT_SHUTDOWN_WAIT);
            return;
        }
        if (!isAlive()) return;
        auto done = asio::co_spawn(context, stop(), asio::use_future);
        if (done.wait_for(CLIENT_SHUTDOWN_WAIT) != std::future_status::ready) {
            // A client that cannot wind down in time must not keep the thread
            // (and the process) alive: stop its loop, abandoning what is left.
            context.stop();
            throw TimeoutError("client shutdown did not finish within 2 seconds");
        }
        done.get();
    } catch (const std::exception& e) {
        logger().debug("Error during tunnel shutdown: " + std::string(e.what()));
    }
}

}  // namespace pwg
