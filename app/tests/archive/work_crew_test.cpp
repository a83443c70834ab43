#include "archive/work_crew.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillow {
namespace {

TEST(WorkCrew, EveryIndexOfEveryBatchRunsExactlyOnce) {
    for (std::size_t helpers : {0, 1, 3}) {
        WorkCrew crew(helpers);
        std::set<std::thread::id> threads;
        std::mutex threads_mutex;
        // Sizes around the helpers' count, and batches back to back, where a
        // helper late from one batch could claim into the next.
        for (std::size_t n : {0, 1, 2, 3, 5, 17, 1000, 1, 0, 64, 4096}) {
            for (int round = 0; round < 20; ++round) {
                std::vector<std::atomic<int>> runs(n);
                crew.run(n, [&](std::size_t i) {
                    runs[i].fetch_add(1);
                    if (i % 97 == 0) {
                        std::lock_guard lock(threads_mutex);
                        threads.insert(std::this_thread::get_id());
                    }
                });
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_EQ(runs[i].load(), 1)
                        << "helpers " << helpers << " n " << n << " i " << i;
            }
        }
        EXPECT_LE(threads.size(), helpers + 1);
    }
}

TEST(WorkCrew, AnExceptionComesBackOnceEveryCallHasEndedAndTheCrewGoesOn) {
    WorkCrew crew(3);
    std::atomic<int> ran{0};
    EXPECT_THROW(crew.run(200,
                          [&](std::size_t i) {
                              ran.fetch_add(1);
                              if (i == 7)
                                  throw std::runtime_error("probe failed");
                          }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 200);
    std::atomic<int> again{0};
    crew.run(50, [&](std::size_t) { again.fetch_add(1); });
    EXPECT_EQ(again.load(), 50);
}

TEST(WorkCrew, HelpersThatFellAsleepWakeForTheNextBatch) {
    WorkCrew crew(2);
    crew.run(10, [](std::size_t) {});
    // Longer than the helpers spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic<int> ran{0};
    std::set<std::thread::id> threads;
    std::mutex m;
    std::condition_variable joined;
    crew.run(500, [&](std::size_t i) {
        ran.fetch_add(1);
        std::unique_lock lock(m);
        threads.insert(std::this_thread::get_id());
        joined.notify_all();
        // The first call holds the batch open until a second thread takes part,
        // however slowly this system wakes a sleeping thread; a helper that is
        // never woken leaves it alone until the bound.
        if (i == 0)
            joined.wait_for(lock, std::chrono::seconds(60), [&] { return threads.size() > 1; });
    });
    EXPECT_EQ(ran.load(), 500);
    EXPECT_GT(threads.size(), 1u);
}

} // namespace
} // namespace quillow
