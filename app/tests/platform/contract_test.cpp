// The platform services as the layers above use them, once for every
// system: the same table of cases runs against the posix and the Windows
// implementation. Where Wine lacks a service, the case says so and skips.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/app_paths.hpp"
#include "platform/data_protection.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/socket_send.hpp"
#include "platform/text.hpp"
#include "platform/walk.hpp"
#include "support/loopback.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace quillow::platform {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test::TempDir;

// Chosen at compile time by the native separator; selects the expected canonical prefix and which
// attributes exist.
constexpr bool windows = fs::path::preferred_separator == '\\';

// Short form so table names written as UTF-8 text become native paths on both systems.
fs::path u8(std::string_view text) {
    return path_from_utf8(text);
}

// Binary mode, so the bytes on disk equal the text and the sizes checked later equal its UTF-8
// byte count.
void write(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names of the table: Cyrillic, spaces, a dot name.
const char* const names[] = {"plain.txt", "Папка с пробелами", "файл №1.txt", "a b", ".profile"};

// Each file holds its own name as content, so its expected size is the name's UTF-8 byte count.
TEST(PlatformContract, NamesSurviveTheWayToTheSystemAndBack) {
    TempDir dir;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        fs::path p = dir.path() / u8(name);
        write(p, name);
        EXPECT_EQ(path_to_utf8(p.filename()), name);
        auto canonical = canonical_path(p);
        ASSERT_TRUE(canonical);
        std::string text = path_to_utf8(*canonical);
        // The final path must end with the separator and the name unchanged, so no character was
        // altered on the way.
        EXPECT_TRUE(text.ends_with(std::string(1, fs::path::preferred_separator) + name)) << text;
        EXPECT_TRUE(text.starts_with(windows ? "\\\\?\\" : "/")) << text;
        // The final path opens again, and names the same thing.
        EXPECT_EQ(canonical_path(*canonical), canonical);
        auto md = metadata(*canonical);
        ASSERT_TRUE(md) << md.error();
        EXPECT_TRUE(md->is_file);
        EXPECT_EQ(md->size, std::string_view(name).size());
        auto file = File::open(*canonical);
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ((*file)->size().value(), std::string_view(name).size());
    }
    std::vector<std::string> listed;
    // The callback gets each name and, where the listing supplies them, its own attributes;
    // returning true keeps the walk going.
    ASSERT_TRUE(for_each_dir_entry(dir.path(), [&](std::string_view name, auto own) {
        listed.emplace_back(name);
        EXPECT_FALSE(own && own->is_link) << name;
        return true;
    }));
    // Both lists are sorted because the test fixes no order for the listing.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> want(std::begin(names), std::end(names));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
}

TEST(PlatformContract, AFolderOpensItsEntriesByName) {
    TempDir dir;
    fs::path sub = dir.path() / u8("Папка с пробелами");
    fs::create_directory(sub);
    write(sub / u8("файл.txt"), "0123456789");
    fs::create_directory(sub / u8("вложенная"));
    auto folder = Folder::open(sub.c_str());
    ASSERT_TRUE(folder);
    std::vector<std::pair<std::string, std::optional<OwnAttributes>>> entries;
    // The listing may give no attributes for an entry; those are fetched by name further down
    // instead.
    folder->for_each_entry([&](std::string_view name, std::optional<OwnAttributes> own) {
        entries.emplace_back(name, own);
        return true;
    });
    // Exactly the file and the subfolder; the walk reports no other entries.
    ASSERT_EQ(entries.size(), 2u);
    for (auto& [name, own] : entries) {
        SCOPED_TRACE(name);
        if (!own)
            own = folder->own_attributes(name);
        ASSERT_TRUE(own);
        EXPECT_FALSE(own->is_link);
        EXPECT_FALSE(own->hidden_or_system);
        auto opened = folder->open_entry(name, false);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_TRUE((*opened)->readable());
        const Metadata& md = (*opened)->metadata();
        // Looking the entry up by name and opening it must give the same id.
        EXPECT_EQ(folder->stat_entry(name)->id, (*opened)->id());
        if (name == "файл.txt") {
            EXPECT_TRUE(md.is_file);
            EXPECT_EQ(md.size, 10u);
            auto file = folder->open_file(name);
            ASSERT_TRUE(file) << file.error();
            char buf[4];
            // Reading 4 bytes at offset 6 of "0123456789" gives the last four, "6789".
            EXPECT_EQ((*file)->read_at(6, buf, sizeof buf).value(), 4u);
            EXPECT_EQ(std::string_view(buf, 4), "6789");
        } else {
            EXPECT_EQ(name, "вложенная");
            EXPECT_TRUE(md.is_dir);
            EXPECT_EQ((*opened)->final_path(), canonical_path(sub / u8("вложенная")));
            // The subfolder reopens by path when given the id seen through its parent.
            auto inner = Folder::open((sub / u8("вложенная")).c_str(), (*opened)->id());
            EXPECT_TRUE(inner);
        }
    }
}

TEST(PlatformContract, MissingPathsFailWithTheSystemsText) {
    TempDir dir;
    fs::path missing = dir.path() / u8("нет такого");
    // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
    const std::string text = os_error_text(2);
    // The text is the system's message followed by " (os error 2)"; the size check makes sure some
    // message comes first.
    EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
    EXPECT_GT(text.size(), std::string(" (os error 2)").size());
    auto file = File::open(missing);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), text);
    auto md = metadata(missing);
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error(), text);
    EXPECT_EQ(remove_file(missing).error(), text);
    // These calls report only absence here; their error text is not compared.
    EXPECT_FALSE(canonical_path(missing));
    EXPECT_FALSE(own_attributes(missing));
    EXPECT_EQ(File::open_to_check(missing).error(), text);
    EXPECT_FALSE(Folder::open(missing.c_str()));
}

TEST(PlatformContract, HiddenAndSystemEntries) {
    TempDir dir;
    struct Case {
        const char* name;
        bool (*mark)(const fs::path&);
    };
    const Case cases[] = {{"скрытый", test::set_hidden_attribute},
                          {"системный", test::set_system_attribute}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = dir.path() / u8(c.name);
        write(p, "x");
        // mark returns whether the attribute could be set at all.
        bool marked = c.mark(p);
        // Only Windows has these attributes; elsewhere the name rules alone hide.
        EXPECT_EQ(marked, windows);
        auto own = own_attributes(p);
        ASSERT_TRUE(own);
        EXPECT_EQ(own->hidden_or_system, marked);
        // Entries listed without attributes are not checked.
        for_each_dir_entry(dir.path(), [&](std::string_view name, auto listed) {
            if (name == c.name && listed) {
                EXPECT_EQ(listed->hidden_or_system, marked);
            }
            return true;
        });
    }
}

TEST(PlatformContract, AFileHeldWithoutReadSharingIsUnreadableButKnown) {
    TempDir dir;
    fs::path p = dir.path() / u8("занят.txt");
    write(p, "busy");
    // Gives nothing where a file cannot be held that way, and the test ends there.
    auto hold = test::hold_without_read_sharing(p);
    // Linux has no open that locks others out; there is nothing to see.
    if (!hold)
        return;
    auto file = File::open(p);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), os_error_text(32)); // ERROR_SHARING_VIOLATION
    // Opening to check still succeeds on the held file: it reports unreadable yet gives its
    // metadata, size 4 for "busy".
    auto checked = File::open_to_check(p);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE((*checked)->readable());
    EXPECT_TRUE((*checked)->metadata().is_file);
    EXPECT_EQ((*checked)->metadata().size, 4u);
    // Canonical and own attributes need no read access.
    EXPECT_TRUE(canonical_path(p));
    EXPECT_TRUE(own_attributes(p));
}

TEST(PlatformContract, LinksAreNameSurrogatesAndLeadToTheirTarget) {
    if (auto why = test::links_unavailable())
        GTEST_SKIP() << *why;
    TempDir dir;
    fs::path target = dir.path() / u8("цель");
    fs::create_directory(target);
    write(target / "f", "x");
    fs::path link = dir.path() / u8("ссылка");
    ASSERT_TRUE(test::make_symlink(target, link));
    auto own = own_attributes(link);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->is_link);
    EXPECT_FALSE(own_attributes(target)->is_link);
    // The link and its target resolve to the same canonical path.
    EXPECT_EQ(canonical_path(link), canonical_path(target));
    auto md = metadata(link);
    ASSERT_TRUE(md);
    EXPECT_TRUE(md->is_dir); // followed
    // In the listing only the link's entry may carry is_link.
    for_each_dir_entry(dir.path(), [&](std::string_view name, auto listed) {
        if (listed) {
            EXPECT_EQ(listed->is_link, name == "ссылка") << name;
        }
        return true;
    });
}

TEST(PlatformContract, PrivateFolderAndFile) {
    TempDir dir;
    fs::path folder = dir.path() / u8("данные") / "ru.ostrelwerk.quillow";
    auto made = create_private_dir(folder);
    ASSERT_TRUE(made) << made.error();
    made = create_private_dir(folder); // an existing folder is fine
    ASSERT_TRUE(made) << made.error();
    fs::path file = folder / "auth.json";
    ASSERT_TRUE(write_private_file(file, "first"));
    ASSERT_TRUE(write_private_file(file, "second, longer"));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second, longer");
    in.close();
    // Nothing but the file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    if (auto wine = test::wine_version())
        GTEST_SKIP() << "Wine " << *wine << " keeps no real access control lists to check";
    EXPECT_EQ(test::only_user_may_open(folder), true);
    EXPECT_EQ(test::only_user_may_open(file), true);
}

// The duplicate must keep the connection open after the original handle is closed.
TEST(PlatformContract, ADuplicatedSocketSendsAfterTheOriginalCloses) {
    TempDir dir("quillow-contract");
    write(dir.path() / "body", "file bytes");
    auto file = File::open(dir.path() / "body").value();
    test::LoopbackPair pair;
    auto dup = SocketHandle::duplicate(native_socket(pair.server.native_handle()));
    ASSERT_TRUE(dup);
    pair.server.close();
    std::string_view parts[] = {"head "};
    // Five bytes of "head " and then ten file bytes go out on the duplicate; the client reads
    // exactly 15 bytes.
    EXPECT_EQ(send_byte_parts(dup->get(), parts, true).value().sent, 5u);
    EXPECT_EQ(send_file_range(dup->get(), *file, 0, 10).value().sent, 10u);
    std::string got(15, '\0');
    asio::read(pair.client, asio::buffer(got));
    EXPECT_EQ(got, "head file bytes");
}

TEST(PlatformContract, RandomIdsDiffer) {
    // Two 16-byte buffers filled separately; equal contents would fail the test.
    std::array<std::uint8_t, 16> a{}, b{};
    ASSERT_TRUE(fill_random(a));
    ASSERT_TRUE(fill_random(b));
    EXPECT_NE(a, b);
}

TEST(PlatformContract, SealedTokenRoundTripAndTamperedValuesReadInTheClear) {
    // A token with non-ASCII text, to check the round trip keeps every byte.
    const std::string token = "tok-Токен-0123456789";
    auto sealed = protect_text(token);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_TRUE(is_protected_text(*sealed));
    // The sealed form must not contain the token's text.
    EXPECT_EQ(sealed->find(token), std::string::npos);
    EXPECT_EQ(unprotect_text(*sealed).value(), token);
    // Text that was never sealed comes back unchanged.
    EXPECT_EQ(unprotect_text("plain-token").value(), "plain-token");

    // The offset just after the second ':' in the sealed text; the tampered positions are counted
    // from there and from the end.
    const std::size_t body = sealed->find(':', sealed->find(':') + 1) + 1;
    struct Tamper {
        const char* where;
        std::size_t at;
    };
    const Tamper cases[] = {{"first bytes", body + 2}, {"last bytes", sealed->size() - 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        if (auto wine = test::wine_version(); wine && c.at == body + 2) {
            std::cout << "skipped under Wine " << *wine
                      << ": its DPAPI does not check the blob's first bytes\n";
            continue;
        }
        std::string bad = *sealed;
        // The chosen byte always changes: an 'A' becomes 'B', anything else becomes 'A'.
        bad[c.at] = bad[c.at] == 'A' ? 'B' : 'A';
        // A tampered value does not unseal; it is returned as it stands, as plain text would be.
        EXPECT_EQ(unprotect_text(bad).value(), bad);
    }
}

// Every event of one child until its end.
struct Events {
    // Guards list and done, which the pump coroutine writes on the io thread while the test thread
    // waits.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ProcessEvent> list;
    // Set once the event stream has ended.
    bool done = false;
};

// Awaits events until next gives nothing, which marks the end; each event is stored under the
// mutex and the waiting thread is notified.
asio::awaitable<void> pump(std::shared_ptr<ProcessEvents> events, std::shared_ptr<Events> out) {
    for (;;) {
        auto e = co_await events->next();
        std::lock_guard lock(out->mutex);
        if (!e) {
            out->done = true;
            out->cv.notify_all();
            co_return;
        }
        out->list.push_back(std::move(*e));
        out->cv.notify_all();
    }
}

// The io_context runs on its own thread so the test thread can block on the condition variable
// while the pump advances.
TEST(PlatformContract, ProcessLinesExitCodesAndKill) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    // Programs are looked up in QUILLOW_TOOLS_DIR.
    auto launcher = make_process_launcher(io.get_executor(), fs::path(QUILLOW_TOOLS_DIR));

    struct Case {
        const char* script;
        bool kill;
        std::vector<std::string> out;
        std::vector<std::string> err;
        int code;
    };
    const Case cases[] = {
        {R"([{"out": "one\n"}, {"err": "два\r\n"}, {"out": "three"}, {"exit": 7}])",
         false,
         {"one\n", "three"},
         {"два\r\n"},
         7},
        {R"([{"out": "started\n"}])", true, {"started\n"}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        TempDir control;
        write(control.path() / "default.script.json", c.script);
        // FRPC_DOUBLE_DIR points the program at the control folder holding default.script.json.
        auto spawned = launcher->spawn(
            "frpc", {"-c", path_to_utf8(control.path() / "x.toml")},
            {{"FRPC_DOUBLE_DIR", path_to_utf8(control.path())}, {"QUILLOW_CONTRACT", "значение"}});
        ASSERT_TRUE(spawned) << spawned.error();
        auto events = std::make_shared<Events>();
        asio::co_spawn(io, pump(spawned->events, events), asio::detached);
        std::unique_lock lock(events->mutex);
        // The kill case waits for the first event, so the kill comes only after the program has
        // started writing.
        if (c.kill) {
            ASSERT_TRUE(events->cv.wait_for(lock, std::chrono::seconds(60),
                                            [&] { return !events->list.empty(); }));
            // The lock is released around the kill so the pump can keep storing events, then taken
            // again to wait for the end.
            lock.unlock();
            ASSERT_TRUE(spawned->child->kill());
            lock.lock();
        }
        // Each wait is bounded by 60 seconds, so a child that never ends fails the test instead of
        // hanging it.
        ASSERT_TRUE(
            events->cv.wait_for(lock, std::chrono::seconds(60), [&] { return events->done; }));
        std::vector<std::string> out, err;
        std::optional<int> code;
        // Events are split by kind; the exit code comes from the Terminated event.
        for (const auto& e : events->list) {
            if (e.kind == ProcessEvent::Kind::Stdout)
                out.push_back(e.data);
            if (e.kind == ProcessEvent::Kind::Stderr)
                err.push_back(e.data);
            if (e.kind == ProcessEvent::Kind::Terminated)
                code = e.code;
        }
        EXPECT_EQ(events->list.back().kind, ProcessEvent::Kind::Terminated);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(code, c.code);
        // The double recorded what it was given: our variables among its own.
        for (const auto& entry : fs::directory_iterator(control.path())) {
            // Only run-*.json files in the control folder are records to check.
            if (entry.path().extension() != ".json" ||
                !entry.path().filename().native().starts_with(u8("run-").native()))
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            auto rec = nlohmann::json::parse(in);
            EXPECT_EQ(rec["env"]["QUILLOW_CONTRACT"], "значение");
            EXPECT_EQ(rec["args"][0], "-c");
        }
    }
    // Releasing the work guard lets run return once no work is left, so the runner thread can be
    // joined.
    work.reset();
    runner.join();
}

TEST(PlatformContract, AMissingProgramFailsToStart) {
    asio::io_context io;
    TempDir empty;
    // An empty folder as the tools folder: the spawn must fail with the system's not-found text.
    auto launcher = make_process_launcher(io.get_executor(), empty.path());
    auto spawned = launcher->spawn("frpc", {}, {});
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), os_error_text(2));
}

} // namespace
} // namespace quillow::platform
