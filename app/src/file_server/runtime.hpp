#pragma once
// The executors that server code runs on: the asynchronous run-time, the
// connection lanes and the pool for blocking work (file reads, folder walks,
// the ZIP writers). What may block where: docs/threads.md.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/spare_threads.hpp"

namespace quillow {

class ZipWriters;
struct ConnectionLimits;

// Event loops of one thread each that serve the accepted connections, each
// connection on one lane for its whole life. A lane's work never hands over
// to another thread, so a request costs no wake-up of a second thread, and a
// connection needs no strand. Blocking work still goes to the pool.
class ConnectionLanes {
public:
    // Starts `count` lanes at once (none for 0).
    explicit ConnectionLanes(unsigned count);
    // Stops and joins the lanes (stop_and_join).
    ~ConnectionLanes();
    ConnectionLanes(const ConnectionLanes&) = delete;
    ConnectionLanes& operator=(const ConnectionLanes&) = delete;

    // The executor of the next lane, round robin; there must be one. Thread-safe.
    boost::asio::any_io_executor next();
    // Stops every lane and joins its thread; what is still queued is dropped.
    // Idempotent; not from a lane's own thread.
    void stop_and_join();
    unsigned size() const { return static_cast<unsigned>(lanes_.size()); }
    // This, or nothing when there is no lane: what Runtime::lanes takes.
    ConnectionLanes* if_any() { return lanes_.empty() ? nullptr : this; }

private:
    struct Lane {
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
            io.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::atomic<unsigned> next_{0};
};

// The lanes for this machine (platform::connection_lane_count).
unsigned default_lane_threads();

struct Runtime {
    boost::asio::any_io_executor io;
    boost::asio::thread_pool::executor_type blocking;
    // The archive writers of whoever owns the run-time, on `blocking`.
    ZipWriters* zip_writers;
    // Where accepted connections are served; absent: each on a strand of `io`.
    ConnectionLanes* lanes = nullptr;
    // The bounds of every connection served on this run-time; required by
    // the server.
    ConnectionLimits* limits = nullptr;
};

namespace detail {
template <class R> struct Completion { using type = void(R); };
template <> struct Completion<void> { using type = void(); };
} // namespace detail

// Runs f() on the blocking pool and resumes the caller on its own executor
// with the result. f must not throw. When every thread of the pool is taken
// (by work that may be stalled on slow storage), f runs on a spare thread
// instead (platform::post_blocking), so that it does not wait behind that work.
// g++ 12 destroys a lambda or a braced aggregate that is created inside a
// co_await expression twice: name the callable first and pass it with
// std::move (the same holds for every by-value argument of an awaited call).
//
// With a `key` (the id of the share whose storage f reads), f also waits its
// turn behind that share's own blocking work beyond the bound of
// platform::post_blocking, so that one stalled share holds a bounded number
// of threads.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>>
run_blocking(boost::asio::thread_pool::executor_type pool, std::optional<std::string> key, F f) {
    using R = std::invoke_result_t<F>;
    auto initiate = [pool](auto handler, std::optional<std::string> share, F job) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto task = [f = std::move(job), handler = std::move(handler),
                     work = std::move(work)]() mutable {
            auto ex = work.get_executor();
            if constexpr (std::is_void_v<R>) {
                f();
                boost::asio::post(ex, std::move(handler));
            } else {
                boost::asio::post(ex, [handler = std::move(handler), r = f()]() mutable {
                    std::move(handler)(std::move(r));
                });
            }
        };
        if (share)
            platform::post_blocking(pool, std::move(*share), std::move(task));
        else
            platform::post_blocking(pool, std::move(task));
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                       typename detail::Completion<R>::type>(
        std::move(initiate), boost::asio::use_awaitable, std::move(key), std::move(f));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>>
run_blocking(boost::asio::thread_pool::executor_type pool, F f) {
    return run_blocking(pool, std::optional<std::string>{}, std::move(f));
}

} // namespace quillow
