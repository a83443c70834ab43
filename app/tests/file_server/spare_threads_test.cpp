#include "file_server/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/spare_threads.hpp"

namespace quillow {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Where {
    std::thread::id ran;     // the thread that ran the work
    std::thread::id resumed; // the thread that the caller went on on
};

// Work that stays on its thread until `gate` opens, as an open of stalled storage does.
asio::awaitable<void> stalled(asio::thread_pool::executor_type pool, std::shared_future<void> gate,
                              std::shared_ptr<std::atomic<int>> in,
                              std::promise<std::thread::id> done) {
    auto wait = [gate, in] {
        ++*in;
        gate.wait();
        return std::this_thread::get_id();
    };
    std::thread::id ran = co_await run_blocking(pool, std::move(wait));
    done.set_value(ran);
}

asio::awaitable<void> quick(asio::thread_pool::executor_type pool, std::promise<Where> done) {
    auto here = [] { return std::this_thread::get_id(); };
    std::thread::id ran = co_await run_blocking(pool, std::move(here));
    // Work without a result goes the same way.
    auto nothing = [] {};
    co_await run_blocking(pool, std::move(nothing));
    done.set_value(Where{ran, std::this_thread::get_id()});
}

TEST(RunBlocking, WorkThatFindsThePoolTakenRunsOnASpareAndAnswersOnTheCallersExecutor) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    const std::thread::id loop_id = loop.get_id();
    {
        asio::thread_pool pool(2);
        platform::set_pool_threads(pool, 2);
        platform::SpareThreads& spares = asio::use_service<platform::SpareThreads>(pool);
        auto in = std::make_shared<std::atomic<int>>(0);
        // Holds both threads of the pool until `gate` opens; each future
        // tells the thread that was held.
        auto hold_pool = [&](std::shared_future<void> gate) {
            *in = 0;
            std::vector<std::future<std::thread::id>> held;
            for (int i = 0; i < 2; ++i) {
                std::promise<std::thread::id> done;
                held.push_back(done.get_future());
                asio::co_spawn(io, stalled(pool.get_executor(), gate, in, std::move(done)),
                               asio::detached);
            }
            while (*in < 2)
                std::this_thread::sleep_for(1ms);
            return held;
        };
        std::promise<void> open;
        std::vector<std::future<std::thread::id>> held = hold_pool(open.get_future().share());
        EXPECT_EQ(spares.spares(), 0u);

        // Both threads of the pool are held: this one must not wait for them.
        std::vector<std::thread::id> on_spares;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            std::promise<Where> done;
            auto answered = done.get_future();
            asio::co_spawn(io, quick(pool.get_executor(), std::move(done)), asio::detached);
            ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
            Where where = answered.get();
            EXPECT_EQ(where.resumed, loop_id);
            EXPECT_NE(where.ran, loop_id);
            on_spares.push_back(where.ran);
            EXPECT_EQ(held[0].wait_for(0s), std::future_status::timeout);
        }
        // Work that nobody awaits goes the same way.
        std::promise<std::thread::id> posted;
        auto posted_ran = posted.get_future();
        platform::post_blocking(pool.get_executor(),
                                [&posted] { posted.set_value(std::this_thread::get_id()); });
        ASSERT_EQ(posted_ran.wait_for(30s), std::future_status::ready);
        on_spares.push_back(posted_ran.get());
        EXPECT_GE(spares.spares(), 1u);

        open.set_value();
        const std::set<std::thread::id> pool_threads{held[0].get(), held[1].get()};
        EXPECT_EQ(pool_threads.size(), 2u);
        EXPECT_FALSE(pool_threads.contains(loop_id));
        for (std::thread::id spare : on_spares)
            EXPECT_FALSE(pool_threads.contains(spare));

        // The pool's threads are free again and count as such, once the held
        // jobs, which answered before they returned, have given them back.
        for (;;) {
            bool first = spares.take_pool_thread();
            bool second = first && spares.take_pool_thread();
            if (second)
                spares.release_pool_thread();
            if (first)
                spares.release_pool_thread();
            if (second)
                break;
            std::this_thread::sleep_for(1ms);
        }
        std::promise<void> reopen;
        held = hold_pool(reopen.get_future().share());
        reopen.set_value();
        for (auto& h : held)
            EXPECT_TRUE(pool_threads.contains(h.get()));
        // The pool goes with its spares still idle: their threads are joined with it.
    }
    work.reset();
    loop.join();
}

TEST(RunBlocking, OneKeysWorkHoldsNoMoreThreadsThanThePoolHasAndTheRestWaitsItsTurn) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    {
        asio::thread_pool pool(2);
        platform::set_pool_threads(pool, 2);
        platform::SpareThreads& spares = asio::use_service<platform::SpareThreads>(pool);
        ASSERT_EQ(spares.per_key_limit(), 2u);
        std::promise<void> open;
        std::shared_future<void> gate = open.get_future().share();
        // The queued jobs hold their slots too, so that which of them start
        // first is seen before any slot is free again.
        std::promise<void> open_queued;
        std::shared_future<void> queued_gate = open_queued.get_future().share();
        auto in = std::make_shared<std::atomic<int>>(0);
        std::atomic<int> most{0};
        std::mutex order_mutex;
        std::vector<int> order;
        std::vector<std::future<void>> ended;
        // Five jobs of one stalled share: two run, three wait in its queue.
        for (int i = 0; i < 5; ++i) {
            auto done = std::make_shared<std::promise<void>>();
            ended.push_back(done->get_future());
            platform::post_blocking(
                pool.get_executor(), "stalled", [=, &most, &order_mutex, &order] {
                    int now = ++*in;
                    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                    }
                    {
                        std::lock_guard lock(order_mutex);
                        order.push_back(i);
                    }
                    (i < 2 ? gate : queued_gate).wait();
                    --*in;
                    done->set_value();
                });
        }
        while (*in < 2)
            std::this_thread::sleep_for(1ms);
        // Another share's work, awaited, is not held up by them.
        for (int round = 0; round < 3; ++round) {
            std::promise<Where> done;
            auto answered = done.get_future();
            asio::co_spawn(io, quick(pool.get_executor(), std::move(done)), asio::detached);
            ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
        }
        std::promise<void> other;
        auto other_ran = other.get_future();
        platform::post_blocking(pool.get_executor(), "other", [&other] { other.set_value(); });
        ASSERT_EQ(other_ran.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(in->load(), 2);
        EXPECT_EQ(spares.keyed("stalled"), 5u);

        open.set_value();
        // In the order they came, once a slot was free: the two slots take the
        // two oldest waiting jobs (which of the two records first is a race).
        for (;;) {
            {
                std::lock_guard lock(order_mutex);
                if (order.size() == 4)
                    break;
            }
            std::this_thread::sleep_for(1ms);
        }
        {
            std::lock_guard lock(order_mutex);
            std::vector<int> next(order.begin() + 2, order.end());
            std::sort(next.begin(), next.end());
            EXPECT_EQ(next, (std::vector<int>{2, 3}));
        }
        open_queued.set_value();
        for (auto& e : ended)
            ASSERT_EQ(e.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(most.load(), 2);
        std::lock_guard lock(order_mutex);
        EXPECT_EQ(order.back(), 4);
        // Nothing is kept for a key with no work.
        while (spares.keyed("stalled") != 0)
            std::this_thread::sleep_for(1ms);
    }
    work.reset();
    loop.join();
}

} // namespace
} // namespace quillow
