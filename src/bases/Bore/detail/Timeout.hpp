#pragma once
// Bounds one asynchronous step in time. Unlike awaitable_operators' "||",
// which waits on when the step fails, the step's own failure is passed on at
// once; only a step that is still running when the time is up is cancelled
// and answered with TimeoutError.
#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "bases/Kernel/Errors.hpp"

namespace pwg::detail {

template <class T>
boost::asio::awaitable<T> withTimeout(boost::asio::awaitable<T> step,
                                      std::chrono::steady_clock::duration limit,
                                      std::string timeoutMessage) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto [order, failure, result, timerError] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(step), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (failure) std::rethrow_exception(failure);
        co_return std::move(result);
    }
    // The timer ended first: either the time is up, or the caller was cancelled.
    if (timerError) throw boost::system::system_error(timerError);
    throw TimeoutError(timeoutMessage);
}

}  // namespace pwg::detail
