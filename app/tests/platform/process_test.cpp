#include "platform/process.hpp"

#include <cstdlib>

#include "platform/launcher_fixture.hpp"
#include "platform/os_error.hpp"
#include "support/system.hpp"

namespace quillow::platform {
namespace {

using namespace launcher_test;
using quillow::test::running;

constexpr bool windows = fs::path::preferred_separator == '\\';

TEST_F(LauncherTest, SplitsBothStreamsIntoLinesAndEndsAfterTheLast) {
    struct Case {
        const char* name;
        std::string out, err;
        std::vector<std::string> out_lines, err_lines;
    };
    const std::vector<Case> cases{
        {"newline", "a\nb\n", "", {"a\n", "b\n"}, {}},
        {"return", "a\rb\r", "", {"a\r", "b\r"}, {}},
        {"crlf", "a\r\nb\r\n", "", {"a\r\n", "b\r\n"}, {}},
        {"return then newline in one write", "a\rb\n", "", {"a\rb\n"}, {}},
        {"no end", "", "no end", {}, {"no end"}},
        {"both streams", "o1\no2", "e1\re2\n", {"o1\n", "o2"}, {"e1\re2\n"}},
        {"invalid utf-8 is passed as bytes", "\xff\xfe\n", "", {"\xff\xfe\n"}, {}},
        {"nothing", "", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        json steps = json::array();
        // Hex keeps the bytes exact; each step is one write.
        auto hex = [](const std::string& bytes) {
            static const char* digits = "0123456789abcdef";
            std::string out;
            for (unsigned char b : bytes) {
                out += digits[b >> 4];
                out += digits[b & 15];
            }
            return out;
        };
        if (!c.out.empty())
            steps.push_back({{"out_hex", hex(c.out)}});
        if (!c.err.empty())
            steps.push_back({{"err_hex", hex(c.err)}});
        steps.push_back({{"exit", 0}});
        s.script(steps);
        auto spawned = s.spawn(*launcher);
        ASSERT_TRUE(spawned) << spawned.error();
        Collector collected(spawned->events, rt.io.get_executor());
        auto events = collected.all();
        EXPECT_EQ(lines_of(events, Kind::Stdout), c.out_lines);
        EXPECT_EQ(lines_of(events, Kind::Stderr), c.err_lines);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, Kind::Terminated);
        EXPECT_EQ(events.back().code, 0);
        EXPECT_EQ(lines_of(events, Kind::Terminated).size(), 1u);
        EXPECT_TRUE(lines_of(events, Kind::Error).empty());
    }
}

TEST_F(LauncherTest, LargeOutputArrivesWholeAndInOrder) {
    Scripted s;
    const std::string line = "0123456789 the same line again and again\n";
    // The double writes it in blocks of 64 KiB, many times a pipe's buffer.
    const std::size_t count = 100000;
    s.script(json::array({{{"out_repeat", line}, {"count", count}},
                          {{"out_repeat", "x"}, {"count", 1 << 20}},
                          {{"exit", 0}}}));
    auto spawned = s.spawn(*launcher);
    ASSERT_TRUE(spawned) << spawned.error();
    Collector collected(spawned->events, rt.io.get_executor());
    auto out = lines_of(collected.all(), Kind::Stdout);
    ASSERT_EQ(out.size(), count + 1);
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(out[i], line) << "line " << i;
    EXPECT_EQ(out.back(), std::string(1 << 20, 'x'));
}

TEST_F(LauncherTest, ExitCodes) {
    struct Case {
        const char* name;
        json step;
        std::optional<int> code;
    };
    const std::vector<Case> cases{
        {"exit 0", {{"exit", 0}}, 0},
        {"exit 3", {{"exit", 3}}, 3},
        {"exit 255", {{"exit", 255}}, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.script(json::array({{{"out", "before\n"}}, c.step}));
        auto spawned = s.spawn(*launcher);
        ASSERT_TRUE(spawned) << spawned.error();
        Collector collected(spawned->events, rt.io.get_executor());
        auto events = collected.all();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].data, "before\n");
        EXPECT_EQ(events[1].kind, Kind::Terminated);
        EXPECT_EQ(events[1].code, c.code);
    }
}

TEST_F(LauncherTest, KillEndsAtOnceWithCodeOne) {
    Scripted s;
    s.script(json::array({{{"out", "running\n"}}}));
    auto spawned = s.spawn(*launcher);
    ASSERT_TRUE(spawned) << spawned.error();
    Collector collected(spawned->events, rt.io.get_executor());
    ASSERT_TRUE(collected.has_line(Kind::Stdout, "running\n"));
    int pid = s.record()["pid"].get<int>();
    ASSERT_TRUE(running(pid));

    ASSERT_TRUE(spawned->child->kill());
    auto events = collected.all();
    ASSERT_EQ(events.back().kind, Kind::Terminated);
    EXPECT_EQ(events.back().code, 1);
    EXPECT_FALSE(running(pid));
    // The pid is no longer ours: a second kill must not reach whoever has it
    // now. ESRCH; a process that has ended is ERROR_ACCESS_DENIED.
    auto again = spawned->child->kill();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), windows ? os_error_text(5) : "No such process (os error 3)");
}

TEST_F(LauncherTest, AChildKilledAtAnyMomentOfItsStartEnds) {
    // Whatever the child is doing as it starts, nothing it set up may outlive
    // it holding its output pipes: the end would never be reported. There is
    // no event for the moments of a start, so the kill comes after ever
    // longer waits.
    Scripted s;
    for (int waited_ms = 0; waited_ms <= 150; waited_ms += 5) {
        SCOPED_TRACE(waited_ms);
        auto spawned = s.spawn(*launcher);
        ASSERT_TRUE(spawned) << spawned.error();
        Collector collected(spawned->events, rt.io.get_executor());
        std::this_thread::sleep_for(std::chrono::milliseconds(waited_ms));
        ASSERT_TRUE(spawned->child->kill());
        ASSERT_TRUE(collected.wait([](const auto&, bool done) { return done; }))
            << "no end after the kill";
        auto events = collected.all();
        EXPECT_EQ(events.back().kind, Kind::Terminated);
        EXPECT_EQ(events.back().code, 1);
    }
}

TEST_F(LauncherTest, DroppingTheHandleClosesStdinAndDoesNotStopTheProcess) {
    Scripted s;
    s.script(json::array({{{"wait_stdin_eof", true}}, {{"out", "stdin closed\n"}}}));
    auto spawned = s.spawn(*launcher);
    ASSERT_TRUE(spawned) << spawned.error();
    Collector collected(spawned->events, rt.io.get_executor());
    int pid = s.record()["pid"].get<int>();

    spawned->child.reset();
    ASSERT_TRUE(collected.has_line(Kind::Stdout, "stdin closed\n"));
    EXPECT_TRUE(running(pid));

    // Someone else's kill: a signal has no code; on Windows the killer's code.
    test::kill_process(pid);
    auto events = collected.all();
    EXPECT_EQ(events.back().kind, Kind::Terminated);
    EXPECT_EQ(events.back().code, windows ? std::optional<int>(9) : std::nullopt);
    EXPECT_FALSE(running(pid));
}

TEST_F(LauncherTest, AMissingProgramGivesItsPathAndTheSystemsText) {
    auto spawned = launcher->spawn("no-such-program", {"-c", "x"}, {});
    ASSERT_FALSE(spawned);
    fs::path program =
        fs::path(QUILLOW_TOOLS_DIR) / (windows ? "no-such-program.exe" : "no-such-program");
    // ENOENT and ERROR_FILE_NOT_FOUND
    EXPECT_EQ(spawned.error(), path_to_utf8(program) + ": " + os_error_text(2));
}

TEST_F(LauncherTest, ChildGetsItsArgumentsAndExtraEnvironment) {
    // Two children alive at once: neither may hold the other's pipes.
    Scripted first, second;
    auto a = first.spawn(*launcher, {{"QUILLOW_AUTHTOKEN", "t\\\"ok"}});
    ASSERT_TRUE(a) << a.error();
    auto b = second.spawn(*launcher);
    ASSERT_TRUE(b) << b.error();
    Collector ca(a->events, rt.io.get_executor()), cb(b->events, rt.io.get_executor());

    json ra = first.record(), rb = second.record();
    EXPECT_EQ(ra["args"], json::array({"-c", path_to_utf8(first.config)}));
    EXPECT_EQ(ra["env"]["QUILLOW_AUTHTOKEN"], "t\\\"ok");
    EXPECT_EQ(ra["env"]["FRPC_DOUBLE_DIR"], path_to_utf8(first.dir));
    EXPECT_FALSE(rb["env"].contains("QUILLOW_AUTHTOKEN"));
    EXPECT_EQ(std::getenv("QUILLOW_AUTHTOKEN"), nullptr);

    ASSERT_TRUE(a->child->kill());
    ASSERT_TRUE(b->child->kill());
    EXPECT_EQ(ca.all().back().code, 1);
    EXPECT_EQ(cb.all().back().code, 1);
}

TEST(LauncherShutdown, AWaitingReaderIsLetGoWhenTheRunTimeGoesAway) {
    // The reader waits for output that never comes; the run-time is destroyed
    // under it. Nothing may be posted to the dead context afterwards, and the
    // waiting coroutine must be freed (the leak checker watches).
    Scripted s;
    s.script(json::array());
    std::unique_ptr<ChildProcess> child;
    int pid = 0;
    {
        RunTime rt;
        auto launcher = make_process_launcher(rt.io.get_executor(), fs::path(QUILLOW_TOOLS_DIR));
        auto spawned = s.spawn(*launcher);
        ASSERT_TRUE(spawned) << spawned.error();
        Collector collected(spawned->events, rt.io.get_executor());
        pid = s.record()["pid"].get<int>();
        child = std::move(spawned->child);
        rt.stop();
    }
    ASSERT_TRUE(child->kill());
    // The end of the process is still reaped by the launcher's own thread.
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (running(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(running(pid));
}

} // namespace
} // namespace quillow::platform
