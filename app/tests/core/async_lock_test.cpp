/*
 * Checks that FifoLock grants the lock in the order waiters queued, even when four threads run the
 * io_context, and that only one holder is ever inside at a time.
 */
#include "core/async_lock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quillow {
namespace {

namespace asio = boost::asio;

// Holds the lock across a 1 ms timer wait. inside counts the current holders and must be 0 on
// entry; the guard releases the lock when the coroutine ends.
asio::awaitable<void> hold(FifoLock& lock, std::vector<int>& order, std::mutex& m, int n,
                           std::atomic<int>& inside) {
    auto guard = co_await lock.acquire();
    EXPECT_EQ(inside.fetch_add(1), 0) << "two holders at once";
    {
        std::lock_guard l(m);
        order.push_back(n);
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    inside.fetch_sub(1);
}

TEST(FifoLock, ServesWaitersInArrivalOrderAcrossThreads) {
    asio::io_context io;
    FifoLock lock;
    std::vector<int> order;
    std::mutex m;
    std::atomic<int> inside{0};
    ASSERT_TRUE(lock.try_acquire());
    // Queue the waiters one by one, in a known order, while the lock is held.
    for (int i = 0; i < 20; ++i) {
        asio::co_spawn(io, hold(lock, order, m, i, inside), asio::detached);
        // poll runs the new coroutine until it suspends in acquire, so waiter i is queued before
        // waiter i+1 is spawned.
        io.poll();
    }
    lock.unlock();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run(); });
    for (auto& t : threads)
        t.join();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
    // Once every waiter has finished, the lock is free again.
    EXPECT_TRUE(lock.try_acquire());
}

} // namespace
} // namespace quillow
