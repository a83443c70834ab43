#include "core/app.hpp"

#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/shell_fakes.hpp"

namespace quillow {
namespace {

using testing::FakeChild;
using testing::FakeShell;

struct ExitingReset {
    // EXITING is process-wide; other tests of this binary must not see it set.
    ~ExitingReset() { EXITING.store(false); }
};

TEST(OnExit, KillsEveryTunnelThenStopsTheServer) {
    ExitingReset reset;
    FakeShell shell;
    auto log = std::make_shared<FakeChild::Log>();
    {
        auto t = shell.app.tunnels.lock();
        t->children["row-1"] = TunnelEntry{1, std::make_unique<FakeChild>("row-1", log)};
        // Already ended by itself: its kill fails, the exit goes on.
        t->children["row-2"] = TunnelEntry{
            2, std::make_unique<FakeChild>("row-2", log, "No such process (os error 3)")};
        t->children["share-demo-0"] =
            TunnelEntry{3, std::make_unique<FakeChild>("share-demo-0", log)};
        t->children["starting"] = TunnelEntry{4, nullptr};
    }
    std::vector<std::string> server_steps;
    {
        auto s = shell.app.shares.lock();
        s->tunnels["demo"] = "share-demo-0";
        s->server = ServerHandle{
            {}, ServerTask([&] { server_steps.push_back("cancel"); }), ShutdownSender([&] {
                // The flag is set and the tunnels are gone before the server stops.
                EXPECT_TRUE(EXITING.load());
                EXPECT_TRUE(shell.app.tunnels.lock()->children.empty());
                server_steps.push_back("shutdown");
            })};
    }

    shell.app.on_exit();

    EXPECT_TRUE(EXITING.load());
    EXPECT_EQ(log->kills, (std::vector<std::string>{"row-1", "row-2", "share-demo-0"}));
    // Set before the first kill: a tunnel that starts meanwhile sees it and
    // ends itself, or is registered in time to be killed here.
    EXPECT_EQ(log->exiting_at_kill, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(shell.app.tunnels.lock()->children.empty());
    EXPECT_EQ(server_steps, (std::vector<std::string>{"shutdown", "cancel"}));
    auto s = shell.app.shares.lock();
    EXPECT_FALSE(s->server.has_value());
    // Only the processes and the server are stopped; the rest stays as it was.
    EXPECT_EQ(s->tunnels.size(), 1u);
}

TEST(OnExit, WithNothingRunningOnlySetsTheFlag) {
    ExitingReset reset;
    FakeShell shell;
    shell.app.on_exit();
    EXPECT_TRUE(EXITING.load());
    EXPECT_TRUE(shell.app.tunnels.lock()->children.empty());
    EXPECT_FALSE(shell.app.shares.lock()->server.has_value());
}

} // namespace
} // namespace quillow

namespace quillow {
namespace {

// Stays blocked for the rest of the process, like a read on a hung file
// system. Never destroyed: a condition variable with a waiter cannot be.
std::mutex& g_stuck_mutex = *new std::mutex;
std::condition_variable& g_stuck_cv = *new std::condition_variable;

TEST(AppExit, AThreadStuckForGoodDoesNotHoldTheExit) {
    testing::NullEmitter emitter;
    testing::NoLauncher launcher;
    testing::RecordingClipboard clipboard;
    testing::NoDialogs dialogs;
    auto app = std::make_unique<App>(Services{emitter, launcher, clipboard, dialogs, nullptr}, 2);
    std::promise<void> started;
    auto running = started.get_future();
    boost::asio::post(app->runtime().blocking, [&started] {
        started.set_value();
        std::unique_lock lock(g_stuck_mutex);
        g_stuck_cv.wait(lock, [] { return false; });
    });
    running.wait();
    auto gone = std::async(std::launch::async, [&] { app.reset(); });
    EXPECT_EQ(gone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

} // namespace
} // namespace quillow
