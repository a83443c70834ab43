#pragma once
// What the launcher tests share: a run-time on a thread of its own, a
// collector of a child's events, and a control folder for the frpc double.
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

#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace quillow::platform::launcher_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Kind = ProcessEvent::Kind;
using nlohmann::json;

// Long: under Wine every pipe write goes through the one Wine server that all
// the tests share, so on a loaded machine megabytes take minutes.
inline constexpr auto kTimeout = std::chrono::seconds(300);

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
        ++state_->watchers;
        bool met = state_->changed.wait_for(lock, kTimeout,
                                            [&] { return ready(state_->events, state_->done); });
        --state_->watchers;
        return met;
    }
    // Woken at the end only, not at each of many thousand lines.
    std::vector<ProcessEvent> all() {
        std::unique_lock lock(state_->mutex);
        EXPECT_TRUE(state_->changed.wait_for(lock, kTimeout, [&] { return state_->done; }))
            << "no end in time";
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
        int watchers = 0; // waiting in wait(), which looks at every event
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
            if (state->watchers > 0)
                state->changed.notify_all();
        }
    }

    std::shared_ptr<State> state_;
};

// A control folder for the double, with a config file that names its script.
struct Scripted {
    test::TempDir tmp{"quillow-process"};
    fs::path dir = tmp.path();
    fs::path config = dir / "tunnel-test.toml";

    Scripted() { std::ofstream(config) << "serverPort = 7000\n"; }

    void script(const json& steps) const {
        std::ofstream(dir / "tunnel-test.toml.script.json") << steps.dump();
    }

    std::expected<SpawnedProcess, std::string>
    spawn(ProcessLauncher& launcher,
          std::vector<std::pair<std::string, std::string>> env = {}) const {
        env.emplace_back("FRPC_DOUBLE_DIR", platform::path_to_utf8(dir));
        return launcher.spawn("frpc", {"-c", platform::path_to_utf8(config)}, env);
    }

    // The double's record of itself (waits for it to appear).
    json record() const {
        auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                auto name = path_to_utf8(entry.path().filename());
                if (name.starts_with("run-") && name.ends_with(".json")) {
                    std::ifstream in(entry.path());
                    // Under Wine a record may be listed before its bytes can
                    // be read; the next round reads it.
                    json rec = json::parse(std::string(std::istreambuf_iterator<char>(in), {}),
                                           nullptr, false);
                    if (rec.is_object())
                        return rec;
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

inline std::vector<std::string> lines_of(const std::vector<ProcessEvent>& events, Kind kind) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.kind == kind)
            out.push_back(e.data);
    }
    return out;
}

} // namespace quillow::platform::launcher_test
