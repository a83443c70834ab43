#include "file_server/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

namespace quillow {
namespace {

// The thread that runs work posted to `ex`.
std::thread::id thread_of(const boost::asio::any_io_executor& ex) {
    std::promise<std::thread::id> where;
    boost::asio::post(ex, [&where] { where.set_value(std::this_thread::get_id()); });
    return where.get_future().get();
}

TEST(ConnectionLanes, EachLaneIsOneThreadOfItsOwnAndConnectionsGoRoundRobin) {
    EXPECT_EQ(ConnectionLanes(0).if_any(), nullptr);
    for (unsigned count : {1u, 3u}) {
        SCOPED_TRACE(count);
        ConnectionLanes lanes(count);
        const unsigned n = count;
        ASSERT_EQ(lanes.if_any(), &lanes);
        ASSERT_EQ(lanes.size(), n);
        std::map<std::thread::id, unsigned> served;
        std::vector<std::thread::id> order;
        for (unsigned i = 0; i < 3 * n; ++i) {
            auto ex = lanes.next();
            // The same lane always runs on the same thread.
            std::thread::id first = thread_of(ex);
            EXPECT_EQ(thread_of(ex), first);
            EXPECT_NE(first, std::this_thread::get_id());
            ++served[first];
            order.push_back(first);
        }
        EXPECT_EQ(served.size(), n);
        for (const auto& [thread, times] : served)
            EXPECT_EQ(times, 3u);
        for (unsigned i = n; i < order.size(); ++i)
            EXPECT_EQ(order[i], order[i - n]) << i;
    }
}

// Work that never runs out (a connection whose sends are always ready
// posts itself again and again) does not hold up the stop.
struct Forever {
    boost::asio::any_io_executor ex;
    std::shared_ptr<std::atomic<int>> runs;
    void operator()() const {
        ++*runs;
        boost::asio::post(ex, *this);
    }
};

TEST(ConnectionLanes, StopJoinsEveryLaneThoughWorkIsStillQueued) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    {
        ConnectionLanes lanes(2);
        for (int i = 0; i < 2; ++i) {
            auto ex = lanes.next();
            boost::asio::post(ex, Forever{ex, runs});
        }
        while (*runs < 100)
            std::this_thread::yield();
        lanes.stop_and_join();
        int after = *runs;
        lanes.stop_and_join(); // again, and once more when it goes: nothing left to do
        EXPECT_EQ(*runs, after);
    }
}

} // namespace
} // namespace quillow
