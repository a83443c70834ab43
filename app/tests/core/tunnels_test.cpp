/*
 * Tables check the pure helpers behind a tunnel start: sub-domain and id checks, TOML escaping,
 * the config text and the sorting of share lines. The TunnelsTest cases then run real starts
 * against the frpc double. The double follows a script written for each key and leaves a run
 * record with its config path, pid and environment, which record() matches to a key. spawn_frpc
 * writes the config under the data directory and registers the child under its key in
 * app().tunnels; for a share tunnel, it turns output lines into share-status events.
 */
#include "core/tunnels.hpp"

#include "core/tunnels_fixture.hpp"

namespace quillow {
namespace {

using namespace tunnels_test;

// Accepted: 1 to 63 characters of lower-case ASCII letters, digits and hyphens, with no hyphen
// first or last. Every refusal gives the same error text.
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

// Refused: the empty id, the characters <>:"/\|?*, control bytes including NUL, and any id
// beginning with share- in any case, which is the form reserved share keys take. Bare share,
// shares and non-ASCII ids pass.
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

// The key only names the file, so it never appears in the text. Without a share sub-domain the
// proxy is gui-<sub> with no locations line; with one it is gui-share-<sub> limited to /files.
TEST(FrpcConfig, TheTwoExampleFilesByteForByte) {
    EXPECT_EQ(frpc_config(page_params("row")), page_example);
    EXPECT_EQ(frpc_config(share_params("share-demo-0")), share_example);
    // The token never reaches the file, however it looks.
    auto params = page_params("row");
    // The token's value is ignored because the file refers to the environment variable through the
    // template, and the child gets the value there.
    params.authtoken = "secret \"token\"";
    EXPECT_EQ(frpc_config(params), page_example);
}

// A line containing start proxy success counts as success, with an empty message, even when it
// also holds an error marker. Otherwise [E] (upper case only) or the ASCII word error, as error,
// Error or ERROR, makes a failure, and the message is the whole line with its line ending. Any
// other line gives nullopt, and no status is sent.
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

TEST_F(TunnelsTest, ShareTunnelLinesBecomeShareStatusAndItsEndForgetsTheKey) {
    // A fresh App's counter starts at 0, so the first key is share-lines-0.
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
    // The exit message is the last one sent, so waiting for it means every line has been handled.
    ASSERT_TRUE(emitter_.wait_for("share-status", [](const ordered_json& p) {
        return p["message"] == "процесс завершился с кодом 2";
    }));

    std::vector<std::string> got;
    for (const auto& [name, payload] : emitter_.events()) {
        // Every line is checked: lines that give no status send nothing, and a share tunnel's
        // lines never come out as frpc-log.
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
    // The byte 0xff that is not valid UTF-8 arrives as U+FFFD (EF BF BD), and the exit with code 2
    // adds a final failure after the line statuses.
    EXPECT_EQ(stdout_part, (std::vector<std::string>{
                               "false ERROR something\n",
                               "false Errors: 2\n",
                               "true ",
                               "false [E] \xEF\xBF\xBD\n",
                               "false процесс завершился с кодом 2",
                           }));
    // The end of the run removes both the reservation in shares and the child entry.
    EXPECT_FALSE(app().shares.lock()->tunnels.contains("lines"));
    EXPECT_TRUE(keys().empty());

    EXPECT_EQ(read_file(config(reservation.key)), with_sub(share_example, "lines"));
    // What frpc would parse: the file with its template filled from the
    // child's environment, read by Python's TOML reader.
    json rec = record(reservation.key);
    // Reads the written file the way frpc would, with the template filled from the token the
    // double really got, and checks the whole parsed table.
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

// The map already points the sub-domain at a different key, so this run is not the current one:
// its lines and its exit send no status, and its end leaves the newer reservation in place.
TEST_F(TunnelsTest, AShareTunnelWhoseKeyIsNoLongerCurrentIsIgnoredToTheEnd) {
    {
        auto shares = app().shares.lock();
        shares->tunnels["stale"] = "share-stale-7"; // a later key took the sub-domain
    }
    script("share-stale-0",
           json::array({{{"out", "ERROR\n"}}, {{"out", "start proxy success\n"}}, {{"exit", 1}}}));
    ASSERT_TRUE(spawn_frpc(app(), share_params("share-stale-0", "stale")));
    // Without events, the only sign of the end is the child entry going away.
    ASSERT_TRUE(eventually([&] { return keys().empty(); }));
    EXPECT_TRUE(emitter_.events().empty());
    EXPECT_EQ(app().shares.lock()->tunnels.at("stale"), "share-stale-7");
}

// on_exit kills every registered child, page and share alike, and empties the map; the config
// files stay on disk.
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
    // An exit event still comes for a page tunnel killed by on_exit; the test expects code 1.
    EXPECT_TRUE(emitter_.wait_for(
        "frpc-exit", [](const ordered_json& p) { return p["id"] == "exit-b" && p["code"] == 1; }));
}

// With the exit flag already set, the start still writes its config and spawns, then refuses to
// register: the process is killed and the closing error is returned.
TEST_F(TunnelsTest, AStartDuringTheExitKillsWhatItStarted) {
    EXITING.store(true);
    auto started = spawn_frpc(app(), page_params("exiting"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "приложение закрывается");
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(read_file(config("exiting")), page_example); // the file stays
    EXPECT_TRUE(eventually([&] { return doubles().empty(); }));
}

} // namespace
} // namespace quillow
