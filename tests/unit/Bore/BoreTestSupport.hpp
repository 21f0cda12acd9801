#pragma once
// Shared by the Bore tests: an in-memory connection with scripted reads and
// injected failures, a way to run one coroutine to its end, and a capture of
// the unit's log records.
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bases/Bore/ByteStream.hpp"
#include "bases/Kernel/Logger.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg::test {

// Reads hand out the scripted steps in order (a step larger than the buffer
// is handed out over several reads); with no step left a read waits until
// it is cancelled. Writes are recorded; a write failure can be injected.
class ScriptedStream : public ByteStream {
  public:
    struct Step {
        std::string data;
        boost::system::error_code error{};
    };

    std::deque<Step> reads;
    std::string written;
    boost::system::error_code writeFailure{};
    bool closed = false;

    boost::asio::awaitable<Result> readSome(boost::asio::mutable_buffer buffer) override {
        if (reads.empty()) {
            boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                              boost::asio::steady_timer::time_point::max());
            auto [error] =
                co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return Result{error, 0};
        }
        auto& step = reads.front();
        if (step.error) {
            const auto error = step.error;
            reads.pop_front();
            co_return Result{error, 0};
        }
        const auto n = std::min(buffer.size(), step.data.size());
        std::copy_n(step.data.data(), n, static_cast<char*>(buffer.data()));
        step.data.erase(0, n);
        if (step.data.empty()) reads.pop_front();
        co_return Result{boost::system::error_code{}, n};
    }

    boost::asio::awaitable<Result> write(boost::asio::const_buffer buffer) override {
        if (writeFailure) co_return Result{writeFailure, 0};
        written.append(static_cast<const char*>(buffer.data()), buffer.size());
        co_return Result{boost::system::error_code{}, buffer.size()};
    }

    boost::asio::awaitable<void> close() override {
        closed = true;
        co_return;
    }
};

// Runs `operation` on `context` until it is done (a guard of 20 s keeps a
// broken test from hanging) and hands back its result or failure.
template <class T>
T runToEnd(boost::asio::io_context& context, boost::asio::awaitable<T> operation) {
    auto done = boost::asio::co_spawn(context, std::move(operation), boost::asio::use_future);
    context.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline || context.stopped()) {
            ADD_FAILURE() << "operation did not finish";
            break;
        }
        context.run_one_for(std::chrono::milliseconds(100));
    }
    return done.get();
}

// Runs the loop until `condition` holds (20 s at most, then the test fails).
template <class Condition>
void runUntil(boost::asio::io_context& context, Condition condition) {
    context.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "condition not reached";
            return;
        }
        context.run_one_for(std::chrono::milliseconds(100));
    }
}

// Collects the records of one logger for the scope, at every level.
class LogCapture {
  public:
    explicit LogCapture(const std::string& loggerName)
        : level_("PWG_LOG_LEVEL", "DEBUG"), handler_(std::make_shared<Handler>()) {
        getLogger(loggerName).named().addHandler(handler_);
    }

    std::vector<std::string> messages() const {
        std::lock_guard lock(handler_->mutex);
        return handler_->messages;
    }
    bool contains(const std::string& text) const {
        for (const auto& message : messages()) {
            if (message.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& message : messages()) {
            if (message.find(text) != std::string::npos) ++n;
        }
        return n;
    }
    std::string all() const {
        std::string text;
        for (const auto& message : messages()) text += message + "\n";
        return text;
    }

  private:
    struct Handler : LogHandler {
        void handle(const LogRecord& record) override {
            std::lock_guard lock(mutex);
            messages.push_back(record.message + record.trace);
        }
        mutable std::mutex mutex;
        std::vector<std::string> messages;
    };
    ScopedEnv level_;
    std::shared_ptr<Handler> handler_;
};

}  // namespace pwg::test

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace pwg::test {

// A plain TCP connection as a ByteStream, for the servers the tests play.
class SocketStream : public ByteStream {
  public:
    explicit SocketStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    boost::asio::awaitable<Result> readSome(boost::asio::mutable_buffer buffer) override {
        co_return co_await socket_.async_read_some(
            buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    boost::asio::awaitable<Result> write(boost::asio::const_buffer buffer) override {
        co_return co_await boost::asio::async_write(
            socket_, buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    boost::asio::awaitable<void> close() override {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        co_return;
    }

  private:
    boost::asio::ip::tcp::socket socket_;
};

// Reads until the peer ends the connection; everything it sent.
inline boost::asio::awaitable<std::string> readToEnd(ByteStream& stream) {
    std::string all;
    char buffer[4096];
    while (true) {
        auto [error, n] = co_await stream.readSome(boost::asio::buffer(buffer));
        if (error) co_return all;
        all.append(buffer, n);
    }
}

// Reads until `text` has arrived (or the connection ends); everything read.
inline boost::asio::awaitable<std::string> readUntil(ByteStream& stream, const std::string& text,
                                                     std::string already = {}) {
    std::string all = std::move(already);
    char buffer[4096];
    while (all.find(text) == std::string::npos) {
        auto [error, n] = co_await stream.readSome(boost::asio::buffer(buffer));
        if (error) break;
        all.append(buffer, n);
    }
    co_return all;
}

// A listening socket on 127.0.0.1 with a free port.
class LoopbackListener {
  public:
    explicit LoopbackListener(boost::asio::io_context& context)
        : acceptor_(context, {boost::asio::ip::address_v4::loopback(), 0}) {}
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    boost::asio::awaitable<std::shared_ptr<SocketStream>> accept() {
        auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
        co_return std::make_shared<SocketStream>(std::move(socket));
    }

  private:
    boost::asio::ip::tcp::acceptor acceptor_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline std::uint16_t closedPort(boost::asio::io_context& context) {
    LoopbackListener listener(context);
    return listener.port();
}

}  // namespace pwg::test
