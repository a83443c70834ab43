#pragma once
// The two executors that server code runs on: the asynchronous run-time and
// the pool for blocking work (file reads, folder walks, the ZIP writer).
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillow {

struct Runtime {
    boost::asio::any_io_executor io;
    boost::asio::thread_pool::executor_type blocking;
};

// Runs f() on the blocking pool and resumes the caller on its own executor
// with the result. f must not throw.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(
    boost::asio::thread_pool::executor_type pool, F f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        co_await boost::asio::co_spawn(
            pool, [f = std::move(f)]() mutable -> boost::asio::awaitable<void> {
                f();
                co_return;
            },
            boost::asio::use_awaitable);
    } else {
        co_return co_await boost::asio::co_spawn(
            pool, [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
            boost::asio::use_awaitable);
    }
}

} // namespace quillow
