#include "core/tunnels.hpp"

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
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace quillow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::running;

constexpr auto kTimeout = std::chrono::seconds(20);

const std::string page_example = "serverAddr = \"example.ru\"\n"
                                 "serverPort = 7000\n"
                                 "metadatas.authtoken = \"{{ .Envs.QUILLOW_AUTHTOKEN }}\"\n"
                                 "\n"
                                 "[[proxies]]\n"
                                 "name = \"gui-demo\"\n"
                                 "type = \"http\"\n"
                                 "localPort = 3000\n"
                                 "subdomain = \"demo\"\n";
const std::string share_example = "serverAddr = \"example.ru\"\n"
                                  "serverPort = 7000\n"
                                  "metadatas.authtoken = \"{{ .Envs.QUILLOW_AUTHTOKEN }}\"\n"
                                  "\n"
                                  "[[proxies]]\n"
                                  "name = \"gui-share-demo\"\n"
                                  "type = \"http\"\n"
                                  "localPort = 3000\n"
                                  "subdomain = \"demo\"\n"
                                  "locations = [\"/files\"]\n";

FrpcParams page_params(std::string key) {
    return FrpcParams{std::nullopt, std::move(key), "example.ru", "tok", "demo", 3000};
}

FrpcParams share_params(std::string key, std::string sub = "demo") {
    return FrpcParams{sub, std::move(key), "example.ru", "tok", sub, 3000};
}

// The example with another sub-domain: tests that run at once keep to files of their own.
std::string with_sub(std::string text, const std::string& sub) {
    for (std::size_t at = 0; (at = text.find("demo", at)) != std::string::npos; at += sub.size())
        text.replace(at, 4, sub);
    return text;
}

TEST(ValidateSubdomain, Table) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"a", true},
        {"0", true},
        {std::string(63, 'a'), true},
        {"my-demo-1", true},
        {"a-b", true},
        {"-a", false},
        {"a-", false},
        {"-", false},
        {"A", false},
        {"a_b", false},
        {"", false},
        {std::string(64, 'a'), false},
        {"dem o", false},
        {"демо", false},
        {"a.b", false},
        {"Demo", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        auto result = validate_subdomain(text);
        EXPECT_EQ(result.has_value(), ok);
        if (!ok) {
            EXPECT_EQ(result.error(), "некорректный поддомен");
        }
    }
}

TEST(ValidateTunnelId, RefusesWhatCannotBeAFileNamePartOrAShareKey) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"0f9c2b1e-8d4f-4e7a-9b1c-2d3e4f5a6b7c", true},
        {"row", true},
        {"shares", true},
        {"share", true},
        {"my-share-1", true},
        {"строка", true},
        {"..", true}, // "tunnel-...toml" is still one plain name
        {"", false},
        {"a<b", false},
        {"a>b", false},
        {"a:b", false},
        {"a\"b", false},
        {"a/b", false},
        {"a\\b", false},
        {"a|b", false},
        {"a?b", false},
        {"a*b", false},
        {"a\x01"
         "b",
         false},
        {"a\x1f", false},
        {std::string("a\0b", 3), false},
        {"share-demo-0", false},
        {"share-", false},
        {"SHARE-demo-0", false},
        {"Share-x", false},
    };
    for (const auto& [id, ok] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(validate_tunnel_id(id).has_value(), ok);
    }
}

TEST(TomlBasicEscape, Table) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"example.ru", "example.ru"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\0\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001F\\u007F"},
        {"пример «ключ» — ≥", "пример «ключ» — ≥"},
        {"{{ .Envs.X }}", "{{ .Envs.X }}"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(toml_basic_escape(in), out);
    }
}

TEST(FrpcConfig, TheTwoExampleFilesByteForByte) {
    EXPECT_EQ(frpc_config(page_params("row")), page_example);
    EXPECT_EQ(frpc_config(share_params("share-demo-0")), share_example);
    // The token never reaches the file, however it looks.
    auto params = page_params("row");
    params.authtoken = "secret \"token\"";
    EXPECT_EQ(frpc_config(params), page_example);
}

TEST(ShareLineStatus, Table) {
    using Status = std::optional<std::pair<bool, std::string>>;
    const std::vector<std::pair<std::string, Status>> cases{
        {"start proxy success\n", Status{{true, ""}}},
        {"[E] start proxy success, error\n", Status{{true, ""}}},
        {"login to server error: refused\n", Status{{false, "login to server error: refused\n"}}},
        {"[E] bad\r", Status{{false, "[E] bad\r"}}},
        {"ERROR\n", Status{{false, "ERROR\n"}}},
        {"Errors found", Status{{false, "Errors found"}}},
        {"noerrorhere\n", Status{{false, "noerrorhere\n"}}},
        {"[e] something\n", std::nullopt},
        {"Login To Server Err\n", std::nullopt},
        {"plain line\n", std::nullopt},
        {"ERRОR with a Cyrillic О\n", std::nullopt},
    };
    for (const auto& [line, status] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(share_line_status(line), status);
    }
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

bool eventually(const std::function<bool()>& test) {
    // For what no event reports: a process ending outside the core's view.
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!test()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
                json rec = json::parse(read_file(entry.path()));
                if (rec["config_path"] == platform::path_to_utf8(config(key))) {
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

TEST_F(TunnelsTest, ShareTunnelLinesBecomeShareStatusAndItsEndForgetsTheKey) {
    auto reservation = reserve_tunnel_key(app().shares, "lines");
    ASSERT_EQ(reservation.key, "share-lines-0");
    script(reservation.key, json::array({
                                {{"out", "connecting\n"}},
                                {{"out", "[e] only a lower-case tag\n"}},
                                {{"err", "login to server error: token\n"}},
                                {{"out", "ERROR something\n"}},
                                {{"out", "Errors: 2\n"}},
                                {{"out", "start proxy success, no error\n"}},
                                {{"out_hex", "5b455d20ff0a"}}, // "[E] \xff\n"
                                {{"exit", 2}},
                            }));
    ASSERT_TRUE(spawn_frpc(app(), share_params(reservation.key, "lines")));
    ASSERT_TRUE(emitter_.wait_for("share-status", [](const ordered_json& p) {
        return p["message"] == "процесс завершился с кодом 2";
    }));

    std::vector<std::string> got;
    for (const auto& [name, payload] : emitter_.events()) {
        ASSERT_EQ(name, "share-status"); // never "frpc-log" for a share tunnel
        std::vector<std::string> order;
        for (const auto& item : payload.items())
            order.push_back(item.key());
        EXPECT_EQ(order, (std::vector<std::string>{"subdomain", "ok", "message"}));
        EXPECT_EQ(payload["subdomain"], "lines");
        got.push_back(payload["ok"].dump() + " " + payload["message"].get<std::string>());
    }
    // Both streams are read alike, so the stderr line may come anywhere.
    std::vector<std::string> stdout_part;
    for (const auto& g : got) {
        if (g != "false login to server error: token\n")
            stdout_part.push_back(g);
    }
    EXPECT_EQ(got.size(), stdout_part.size() + 1);
    EXPECT_EQ(stdout_part, (std::vector<std::string>{
                               "false ERROR something\n",
                               "false Errors: 2\n",
                               "true ",
                               "false [E] \xEF\xBF\xBD\n",
                               "false процесс завершился с кодом 2",
                           }));
    EXPECT_FALSE(app().shares.lock()->tunnels.contains("lines"));
    EXPECT_TRUE(keys().empty());

    EXPECT_EQ(read_file(config(reservation.key)), with_sub(share_example, "lines"));
    // What frpc would parse: the file with its template filled from the
    // child's environment, read by Python's TOML reader.
    json rec = record(reservation.key);
    const std::string check =
        "import sys, tomllib; t = open(sys.argv[1]).read().replace("
        "'{{ .Envs.QUILLOW_AUTHTOKEN }}', sys.argv[2]); d = tomllib.loads(t); "
        "assert d == {'serverAddr': 'example.ru', 'serverPort': 7000, "
        "'metadatas': {'authtoken': 'tok'}, 'proxies': [{'name': 'gui-share-lines', "
        "'type': 'http', 'localPort': 3000, 'subdomain': 'lines', "
        "'locations': ['/files']}]}, d";
    EXPECT_EQ(
        test::run_host_program({"python3", "-c", check, test::host_path(config(reservation.key)),
                                rec["env"]["QUILLOW_AUTHTOKEN"].get<std::string>()}),
        0)
        << check;
}

TEST_F(TunnelsTest, AShareTunnelWhoseKeyIsNoLongerCurrentIsIgnoredToTheEnd) {
    {
        auto shares = app().shares.lock();
        shares->tunnels["stale"] = "share-stale-7"; // a later key took the sub-domain
    }
    script("share-stale-0",
           json::array({{{"out", "ERROR\n"}}, {{"out", "start proxy success\n"}}, {{"exit", 1}}}));
    ASSERT_TRUE(spawn_frpc(app(), share_params("share-stale-0", "stale")));
    ASSERT_TRUE(eventually([&] { return keys().empty(); }));
    EXPECT_TRUE(emitter_.events().empty());
    EXPECT_EQ(app().shares.lock()->tunnels.at("stale"), "share-stale-7");
}

TEST_F(TunnelsTest, ExitKillsTwoPageTunnelsAndAShareTunnel) {
    ASSERT_TRUE(spawn_frpc(app(), page_params("exit-a")));
    ASSERT_TRUE(spawn_frpc(app(), page_params("exit-b")));
    auto reservation = reserve_tunnel_key(app().shares, "exit");
    ASSERT_TRUE(spawn_frpc(app(), share_params(reservation.key, "exit")));
    std::vector<int> pids;
    for (const auto& key : {"exit-a", "exit-b", "share-exit-0"})
        pids.push_back(record(key)["pid"].get<int>());
    for (int pid : pids)
        EXPECT_TRUE(running(pid));

    app().on_exit();

    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(eventually([&] { return doubles().empty(); }));
    for (const auto& key : {"exit-a", "exit-b", "share-exit-0"})
        EXPECT_TRUE(fs::exists(config(key))) << key;
    EXPECT_TRUE(emitter_.wait_for(
        "frpc-exit", [](const ordered_json& p) { return p["id"] == "exit-b" && p["code"] == 1; }));
}

TEST_F(TunnelsTest, AStartDuringTheExitKillsWhatItStarted) {
    EXITING.store(true);
    auto started = spawn_frpc(app(), page_params("exiting"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "приложение закрывается");
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(read_file(config("exiting")), page_example); // the file stays
    EXPECT_TRUE(eventually([&] { return doubles().empty(); }));
}

TEST_F(TunnelsTest, ReservationTakenAwayWhileStartingKillsTheNewProcess) {
    struct Case {
        const char* name;
        std::function<void(App&)> meanwhile;
        const char* error;
    };
    const std::vector<Case> cases{
        {"stop_tunnel", [](App& a) { EXPECT_EQ(stop_tunnel(a, "taken"), CommandResult(nullptr)); },
         "tunnel stopped while it was starting"},
        {"the exit", [](App& a) { a.on_exit(); }, "приложение закрывается"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXITING.store(false);
        launcher_.before_spawn = [&] {
            // The start under way counts as running...
            EXPECT_EQ(spawn_frpc(app(), page_params("taken")).error(),
                      "tunnel already running — stop it first");
            c.meanwhile(app());
        };
        auto started = spawn_frpc(app(), page_params("taken"));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        EXPECT_TRUE(keys().empty());
        EXPECT_TRUE(eventually([&] { return doubles().empty(); }));
    }
}

TEST_F(TunnelsTest, ALaterStartKeepsItsEntryAgainstAnEarlierOne) {
    // Stopped while starting, and a second start gets in before the first
    // registers: the second's process is the one that stays registered.
    launcher_.before_spawn = [&] {
        stop_tunnel(app(), "later");
        ASSERT_TRUE(spawn_frpc(app(), page_params("later")));
    };
    auto first = spawn_frpc(app(), page_params("later"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "tunnel stopped while it was starting");
    EXPECT_EQ(keys(), std::vector<std::string>{"later"});
    ASSERT_TRUE(eventually([&] { return doubles().size() == 1; }));

    // The old process of a key ends after a new start took the key: the new
    // entry stays.
    int second = doubles().front();
    ASSERT_EQ(stop_tunnel(app(), "later"), CommandResult(nullptr));
    ASSERT_TRUE(spawn_frpc(app(), page_params("later")));
    ASSERT_TRUE(emitter_.wait_for(
        "frpc-exit", [](const ordered_json& p) { return p["id"] == "later" && p["code"] == 1; }));
    EXPECT_FALSE(running(second));
    EXPECT_EQ(keys(), std::vector<std::string>{"later"});
    {
        auto state = app().tunnels.lock();
        EXPECT_NE(state->children.at("later").child, nullptr);
    }
    EXPECT_EQ(doubles().size(), 1u);
}

} // namespace
} // namespace quillow
