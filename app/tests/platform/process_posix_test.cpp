// The Linux forms of the launcher: signals, sessions, descriptors, zombies.
#include "platform/process.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/launcher_fixture.hpp"

namespace quillow::platform {
namespace {

using namespace launcher_test;

// A /proc entry stays while the pid exists, a zombie included, so false means the child has been
// reaped.
bool exists(int pid) {
    return fs::exists("/proc/" + std::to_string(pid));
}

TEST_F(LauncherTest, AnEndBySignalHasNoCode) {
    struct Case {
        const char* name;
        int signal;
    };
    const Case cases[] = {
        {"terminated by SIGTERM", SIGTERM},
        // Not our kill(): no code even for the signal that kill() uses.
        {"killed by itself", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        // The double writes one line and then raises the signal on itself, so exactly one Stdout
        // event and the Terminated event are expected.
        s.script(json::array({{{"out", "before\n"}}, {{"signal", c.signal}}}));
        auto spawned = s.spawn(*launcher);
        ASSERT_TRUE(spawned) << spawned.error();
        Collector collected(spawned->events, rt.io.get_executor());
        auto events = collected.all();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].kind, Kind::Terminated);
        EXPECT_EQ(events[1].code, std::nullopt);
    }
}

TEST_F(LauncherTest, AnEndedChildIsReapedBeforeItsEndIsReported) {
    struct Case {
        const char* name;
        bool ours;
    };
    // Either the launcher's kill or a SIGKILL from outside; in both cases the end must be reported
    // only after reaping.
    for (const Case& c : {Case{"our kill", true}, Case{"someone else's", false}}) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.script(json::array({{{"out", "running\n"}}}));
        auto spawned = s.spawn(*launcher);
        ASSERT_TRUE(spawned) << spawned.error();
        Collector collected(spawned->events, rt.io.get_executor());
        int pid = s.record()["pid"].get<int>();
        if (c.ours)
            ASSERT_TRUE(spawned->child->kill());
        else
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_EQ(collected.all().back().kind, Kind::Terminated);
        // Checked after the Terminated event arrived: the zombie must already be gone.
        EXPECT_FALSE(exists(pid));
    }
}

TEST_F(LauncherTest, ChildHasItsOwnSessionOnlyThreeStreamsAndOurPath) {
    // Two children alive at once: neither may hold the other's pipes.
    Scripted first, second;
    auto a = first.spawn(*launcher);
    ASSERT_TRUE(a) << a.error();
    auto b = second.spawn(*launcher);
    ASSERT_TRUE(b) << b.error();
    Collector ca(a->events, rt.io.get_executor()), cb(b->events, rt.io.get_executor());
    json ra = first.record(), rb = second.record();
    if (const char* path = ::getenv("PATH")) {
        EXPECT_EQ(ra["env"]["PATH"], path);
    }
    // The child leads a new session, and each double lists only descriptors 0, 1 and 2 open, none
    // of the other child's pipes.
    EXPECT_TRUE(ra["session_leader"].get<bool>());
    EXPECT_EQ(ra["fds"], json::array({0, 1, 2}));
    EXPECT_EQ(rb["fds"], json::array({0, 1, 2}));
    ASSERT_TRUE(a->child->kill());
    ASSERT_TRUE(b->child->kill());
    // A kill through the launcher is reported as code 1.
    EXPECT_EQ(ca.all().back().code, 1);
    EXPECT_EQ(cb.all().back().code, 1);
}

TEST(LauncherSignals, ChildGetsTheDefaultSigpipeWhateverThisProcessSet) {
    // Ignored and blocked here, as a server may have it: a child must still
    // end on a write to a closed pipe, as it would anywhere else.
    RunTime rt;
    auto launcher = make_process_launcher(rt.io.get_executor(), fs::path("/bin"));
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    // SIGPIPE is blocked only on this thread, and both the mask and the disposition are restored
    // right after spawn, before any ASSERT can return early and leave them changed.
    sigset_t pipe, old_mask;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old_mask);
    auto spawned = launcher->spawn("sh", {"-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status"}, {});
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(spawned) << spawned.error();
    Collector collector(spawned->events, rt.io.get_executor());
    auto lines = lines_of(collector.all(), Kind::Stdout);
    // One SigBlk line and one SigIgn line, both masks in hex.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        // Signal n is bit n-1 of the mask; with SIGPIPE 13, bit 12 must be clear in both lines.
        auto mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
        EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
    }
}

} // namespace
} // namespace quillow::platform
