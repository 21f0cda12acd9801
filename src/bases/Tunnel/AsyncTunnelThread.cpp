#include "bases/Tunnel/AsyncTunnelThread.hpp"

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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
}  // namespace

struct AsyncTunnelThread::Loop {
    asio::io_context context{1};
};

AsyncTunnelThread::AsyncTunnelThread(std::shared_ptr<AsyncTunnelClient> client,
                                     std::shared_ptr<TunnelResultQueue> resultQueue)
    : TunnelThread(std::move(resultQueue)),
      client_(std::move(client)),
      loop_(std::make_unique<Loop>()) {}

AsyncTunnelThread::~AsyncTunnelThread() = default;

void AsyncTunnelThread::run() {
    auto& context = loop_->context;
    auto client = client_;
    auto queue = resultQueue();
    auto main = [client, queue]() -> asio::awaitable<void> {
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
            co_await client->listen();
        } catch (const std::exception& e) {
            logger().exception("Tunnel client failed: " + std::string(e.what()), e);
            failure = std::current_exception();
        }
        if (failure) co_await client->shutdown();
    };
    try {
        auto done = asio::co_spawn(context, main(), asio::use_future);
        context.run();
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
    try {
        if (onWorkerThread()) {
            // The loop has returned; finish the shutdown on it right here.
            context.restart();
            asio::co_spawn(context, client_->shutdown(), asio::detached);
            context.run_for(CLIENT_SHUTDOWN_WAIT);
            return;
        }
        if (!isAlive()) return;
        auto done = asio::co_spawn(context, client_->shutdown(), asio::use_future);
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
