#include "core/main_lane.hpp"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillow {
namespace {

TEST(MainLane, CallsAfterAHeldOneWaitAndKeepTheirOrder) {
    MainLane lane;
    std::vector<std::string> answers; // touched by one job at a time only
    std::promise<void> release_now;
    std::thread worker;

    lane.run([&] { answers.push_back("copy 1"); });
    lane.run([&] {
        // A command whose work waits elsewhere: it answers later.
        lane.hold();
        worker = std::thread([&, go = release_now.get_future().share()] {
            go.wait();
            answers.push_back("load");
            lane.release();
        });
    });
    lane.run([&] { answers.push_back("copy 2"); });
    lane.run([&] { answers.push_back("clear"); });
    EXPECT_EQ(answers, (std::vector<std::string>{"copy 1"}));

    release_now.set_value();
    worker.join();
    EXPECT_EQ(answers, (std::vector<std::string>{"copy 1", "load", "copy 2", "clear"}));

    // Free again: the next call runs at once.
    lane.run([&] { answers.push_back("copy 3"); });
    EXPECT_EQ(answers.back(), "copy 3");
}

} // namespace
} // namespace quillow
