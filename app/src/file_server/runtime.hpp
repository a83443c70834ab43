#pragma once
// The two executors that server code runs on: the asynchronous run-time and
// the pool for blocking work (file reads, folder walks, the ZIP writers).
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillow {

class ZipWriters;

struct Runtime {
    boost::asio::any_io_executor io;
    boost::asio::thread_pool::executor_type blocking;
    // The archive writers of whoever owns the run-time, on `blocking`.
    ZipWriters* zip_writers;
};

namespace detail {
template <class F> boost::asio::awaitable<std::invoke_result_t<F>> call_here(F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        f();
        co_return;
    } else {
        co_return f();
    }
}
} // namespace detail

// Runs f() on the blocking pool and resumes the caller on its own executor
// with the result. f must not throw.
// g++ 12 destroys a lambda or a braced aggregate that is created inside a
// co_await expression twice: name the callable first and pass it with
// std::move (the same holds for every by-value argument of an awaited call).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>>
run_blocking(boost::asio::thread_pool::executor_type pool, F f) {
    // A coroutine lambda with captures is miscompiled the same way; a
    // function template's by-value parameter is not.
    co_return co_await boost::asio::co_spawn(pool, detail::call_here(std::move(f)),
                                             boost::asio::use_awaitable);
}

} // namespace quillow
