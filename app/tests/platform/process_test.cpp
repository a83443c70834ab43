#include "platform/process.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/processes.hpp"

namespace quillow::platform {
namespace {

using quillow::test::running;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Kind = ProcessEvent::Kind;
using nlohmann::json;

constexpr auto kTimeout = std::chrono::seconds(20);

// The run-time on one thread of its own.
struct RunTime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~RunTime() { stop(); }
    void stop() {
        work.reset();
        io.stop();
        if (thread.joinable())
            thread.join();
    }
};

// Everything that next() yields, until it yields nothing.
class Collector {
public:
    explicit Collector(std::shared_ptr<ProcessEvents> events, asio::any_io_executor executor)
        : state_(std::make_shared<State>()) {
        asio::co_spawn(executor, pump(std::move(events), state_), asio::detached);
    }

    // Waits until `ready` holds for the events so far; false on time-out.
    bool wait(const std::function<bool(const std::vector<ProcessEvent>&, bool done)>& ready) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, kTimeout,
                                        [&] { return ready(state_->events, state_->done); });
    }
    std::vector<ProcessEvent> all() {
        EXPECT_TRUE(wait([](const auto&, bool done) { return done; })) << "no end in time";
        std::lock_guard lock(state_->mutex);
        return state_->events;
    }
    bool has_line(Kind kind, const std::string& line) {
        return wait([&](const auto& events, bool) {
            for (const auto& e : events) {
                if (e.kind == kind && e.data == line)
                    return true;
            }
            return false;
        });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<ProcessEvent> events;
        bool done = false;
    };

    static asio::awaitable<void> pump(std::shared_ptr<ProcessEvents> events,
                                      std::shared_ptr<State> state) {
        for (;;) {
            std::optional<ProcessEvent> event = co_await events->next();
            std::lock_guard lock(state->mutex);
            if (!event) {
                state->done = true;
                state->changed.notify_all();
                co_return;
            }
            state->events.push_back(std::move(*event));
            state->changed.notify_all();
        }
    }

    std::shared_ptr<State> state_;
};

// A control folder for the double, with a config file that names its script.
struct Scripted {
    fs::path dir;
    fs::path config;

    Scripted() {
        std::string tmpl = (fs::temp_directory_path() / "quillow-process-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        config = dir / "tunnel-test.toml";
        std::ofstream(config) << "serverPort = 7000\n";
    }
    ~Scripted() { fs::remove_all(dir); }

    void script(const json& steps) const {
        std::ofstream(dir / "tunnel-test.toml.script.json") << steps.dump();
    }

    std::expected<SpawnedProcess, std::string>
    spawn(ProcessLauncher& launcher,
          std::vector<std::pair<std::string, std::string>> env = {}) const {
        env.emplace_back("FRPC_DOUBLE_DIR", dir.string());
        return launcher.spawn("frpc", {"-c", config.string()}, env);
    }

    // The double's record of itself (waits for it to appear).
    json record() const {
        auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                auto name = entry.path().filename().string();
                if (name.starts_with("run-") && name.ends_with(".json")) {
                    std::ifstream in(entry.path());
                    return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
                }
            }
            // The double writes it first thing; the launcher gives no event for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the double wrote no record";
        return json::object();
    }
};

struct LauncherTest : ::testing::Test {
    RunTime rt;
    std::unique_ptr<ProcessLauncher> launcher =
        make_process_launcher(rt.io.get_executor(), fs::path(QUILLOW_TOOLS_DIR));
};

std::vector<std::string> lines_of(const std::vector<ProcessEvent>& events, Kind kind) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.kind == kind)
            out.push_back(e.data);
    }
    return out;
}

bool exists(int pid) {
    return fs::exists("/proc/" + std::to_string(pid));
}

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
    s.script(json::array({{{"out_repeat", line}, {"count", 100000}},
                          {{"out_repeat", "x"}, {"count", 1 << 20}},
                          {{"exit", 0}}}));
    auto spawned = s.spawn(*launcher);
    ASSERT_TRUE(spawned) << spawned.error();
    Collector collected(spawned->events, rt.io.get_executor());
    auto out = lines_of(collected.all(), Kind::Stdout);
    ASSERT_EQ(out.size(), 100001u);
    for (std::size_t i = 0; i < 100000; ++i)
        ASSERT_EQ(out[i], line) << "line " << i;
    EXPECT_EQ(out.back(), std::string(1 << 20, 'x'));
}

TEST_F(LauncherTest, ExitCodesAndSignals) {
    struct Case {
        const char* name;
        json step;
        std::optional<int> code;
    };
    const std::vector<Case> cases{
        {"exit 0", {{"exit", 0}}, 0},
        {"exit 3", {{"exit", 3}}, 3},
        {"exit 255", {{"exit", 255}}, 255},
        {"terminated by SIGTERM", {{"signal", SIGTERM}}, std::nullopt},
        // Not our kill(): no code even for the signal that kill() uses.
        {"killed by itself", {{"signal", SIGKILL}}, std::nullopt},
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

TEST_F(LauncherTest, KillEndsAtOnceWithCodeOneAndLeavesNoZombie) {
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
    // Reaped before the end was reported.
    EXPECT_FALSE(exists(pid));
    // The pid is no longer ours: a second kill must not reach whoever has it now.
    auto again = spawned->child->kill();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "No such process (os error 3)");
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

    // Someone else's SIGKILL: an end without a code.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    auto events = collected.all();
    EXPECT_EQ(events.back().kind, Kind::Terminated);
    EXPECT_EQ(events.back().code, std::nullopt);
    EXPECT_FALSE(exists(pid));
}

TEST_F(LauncherTest, AMissingProgramGivesTheSystemsText) {
    auto spawned = launcher->spawn("no-such-program", {"-c", "x"}, {});
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), "No such file or directory (os error 2)");
}

TEST_F(LauncherTest, ChildGetsItsArgumentsExtraEnvironmentOwnSessionAndOnlyThreeStreams) {
    // Two children alive at once: neither may hold the other's pipes.
    Scripted first, second;
    auto a = first.spawn(*launcher, {{"QUILLOW_AUTHTOKEN", "t\\\"ok"}});
    ASSERT_TRUE(a) << a.error();
    auto b = second.spawn(*launcher);
    ASSERT_TRUE(b) << b.error();
    Collector ca(a->events, rt.io.get_executor()), cb(b->events, rt.io.get_executor());

    json ra = first.record(), rb = second.record();
    EXPECT_EQ(ra["args"], json::array({"-c", first.config.string()}));
    EXPECT_EQ(ra["env"]["QUILLOW_AUTHTOKEN"], "t\\\"ok");
    EXPECT_EQ(ra["env"]["FRPC_DOUBLE_DIR"], first.dir.string());
    EXPECT_FALSE(rb["env"].contains("QUILLOW_AUTHTOKEN"));
    EXPECT_EQ(::getenv("QUILLOW_AUTHTOKEN"), nullptr);
    if (const char* path = ::getenv("PATH")) {
        EXPECT_EQ(ra["env"]["PATH"], path);
    }
    EXPECT_TRUE(ra["session_leader"].get<bool>());
    EXPECT_EQ(ra["fds"], json::array({0, 1, 2}));
    EXPECT_EQ(rb["fds"], json::array({0, 1, 2}));

    ASSERT_TRUE(a->child->kill());
    ASSERT_TRUE(b->child->kill());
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
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        auto mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
        EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
    }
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
    while (exists(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(exists(pid));
}

} // namespace
} // namespace quillow::platform
