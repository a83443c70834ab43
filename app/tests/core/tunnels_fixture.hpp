#pragma once
// What the tunnel tests share: the example files, a recording emitter, a
// launcher with a hook inside spawn(), and an App whose frpc is the double.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/share_store.hpp"
#include "core/shell_fakes.hpp"
#include "core/simple_commands.hpp"
#include "platform/app_paths.hpp"
#include "platform/path_text.hpp"
#include "support/files.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace quillow::tunnels_test {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::read_file;
using test::running;

inline constexpr auto kTimeout = std::chrono::seconds(20);

inline const std::string page_example = "serverAddr = \"example.ru\"\n"
                                        "serverPort = 7000\n"
                                        "metadatas.authtoken = \"{{ .Envs.QUILLOW_AUTHTOKEN }}\"\n"
                                        "\n"
                                        "[[proxies]]\n"
                                        "name = \"gui-demo\"\n"
                                        "type = \"http\"\n"
                                        "localPort = 3000\n"
                                        "subdomain = \"demo\"\n";
inline const std::string share_example = "serverAddr = \"example.ru\"\n"
                                         "serverPort = 7000\n"
                                         "metadatas.authtoken = \"{{ .Envs.QUILLOW_AUTHTOKEN }}\"\n"
                                         "\n"
                                         "[[proxies]]\n"
                                         "name = \"gui-share-demo\"\n"
                                         "type = \"http\"\n"
                                         "localPort = 3000\n"
                                         "subdomain = \"demo\"\n"
                                         "locations = [\"/files\"]\n";

inline FrpcParams page_params(std::string key) {
    return FrpcParams{std::nullopt, std::move(key), "example.ru", "tok", "demo", 3000};
}

inline FrpcParams share_params(std::string key, std::string sub = "demo") {
    return FrpcParams{sub, std::move(key), "example.ru", "tok", sub, 3000};
}

// The example with another sub-domain: tests that run at once keep to files of their own.
inline std::string with_sub(std::string text, const std::string& sub) {
    for (std::size_t at = 0; (at = text.find("demo", at)) != std::string::npos; at += sub.size())
        text.replace(at, 4, sub);
    return text;
}

// Every event, in order; waits for the ones a test expects.
class RecordingEmitter final : public Emitter {
public:
    void emit(const std::string& name, const ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(name, payload);
        changed_.notify_all();
    }
    bool wait_for(const std::string& name, const std::function<bool(const ordered_json&)>& match) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kTimeout, [&] {
            for (const auto& [n, p] : events_) {
                if (n == name && match(p))
                    return true;
            }
            return false;
        });
    }
    std::vector<std::pair<std::string, ordered_json>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, ordered_json>> events_;
};

// The real launcher, with a hook that runs inside spawn() before the start:
// the moment between a start's reservation and its registration.
class HookedLauncher final : public platform::ProcessLauncher {
public:
    std::unique_ptr<platform::ProcessLauncher> inner;
    std::function<void()> before_spawn;

    std::expected<platform::SpawnedProcess, std::string>
    spawn(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env) override {
        if (auto hook = std::exchange(before_spawn, nullptr))
            hook();
        return inner->spawn(program, args, env);
    }
};

inline bool eventually(const std::function<bool()>& test) {
    // For what no event reports: a process ending outside the core's view.
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!test()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class TunnelsTest : public ::testing::Test {
protected:
    TunnelsTest() {
        ctl_ = root_ / "ctl";
        fs::create_directories(ctl_);
        // Before the App's threads exist: nothing reads the environment yet.
        // Windows has no such variable: there the user's own folder serves,
        // and each test keeps to tunnel keys of its own.
        test::set_env("XDG_DATA_HOME", platform::path_to_utf8(root_ / "data"));
        test::set_env("FRPC_DOUBLE_DIR", platform::path_to_utf8(ctl_));
        data_dir_ = platform::app_data_dir().value();
        app_ =
            std::make_unique<App>(Services{emitter_, launcher_, clipboard_, dialogs_, nullptr}, 2);
        launcher_.inner =
            platform::make_process_launcher(app_->io().get_executor(), fs::path(QUILLOW_TOOLS_DIR));
    }

    ~TunnelsTest() override {
        EXITING.store(false);
        for (int pid : doubles())
            test::kill_process(pid);
        app_.reset();
    }

    App& app() { return *app_; }
    const fs::path& data_dir() const { return data_dir_; }
    fs::path config(const std::string& key) const {
        return data_dir() / ("tunnel-" + key + ".toml");
    }

    void script(const std::string& key, const json& steps) {
        std::ofstream(ctl_ / ("tunnel-" + key + ".toml.script.json")) << steps.dump();
    }

    // The double's record of its run for `key`.
    json record(const std::string& key) {
        json found;
        bool ok = eventually([&] {
            for (const auto& entry : fs::directory_iterator(ctl_)) {
                auto name = platform::path_to_utf8(entry.path().filename());
                if (!name.starts_with("run-") || !name.ends_with(".json"))
                    continue;
                // Under Wine a record may be listed before its bytes can be
                // read; the next round reads it.
                json rec = json::parse(read_file(entry.path()), nullptr, false);
                if (rec.is_object() && rec["config_path"] == platform::path_to_utf8(config(key))) {
                    found = rec;
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(ok) << "no run of " << key;
        return found;
    }

    // This test's doubles that still run, recorded or not.
    std::vector<int> doubles() const { return test::running_children("frpc"); }

    std::vector<std::string> keys() {
        std::vector<std::string> out;
        auto state = app().tunnels.lock();
        for (const auto& [key, entry] : state->children)
            out.push_back(key);
        return out;
    }

    RecordingEmitter emitter_;
    HookedLauncher launcher_;
    testing::RecordingClipboard clipboard_;
    testing::NoDialogs dialogs_;
    test::TempDir tmp_{"quillow-tunnels"};
    fs::path root_ = tmp_.path(), ctl_, data_dir_;
    std::unique_ptr<App> app_;
};

} // namespace quillow::tunnels_test
