/*
 * Checks the commands that act on an App directly, through FakeShell: resizing the window,
 * stopping a tunnel, copying text and switching the file browser. Each test checks two things: the
 * command's answer, which is null on success or the service's error text on failure, and what the
 * fakes recorded.
 */
#include "core/simple_commands.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/shell_fakes.hpp"

namespace quillow {
namespace {

using testing::FakeChild;
using testing::FakeShell;

// Scales the logical height by the window's scale factor, rounds up and clamps into the range of
// uint32; the width comes from inner_size unchanged, and the current height (12345 here) is
// ignored. For example, 601 at 1.5 gives 901.5, which becomes 902.
TEST(ResizeWindow, RoundsUpClampsAndKeepsTheWidth) {
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    struct Row {
        std::uint32_t height;
        double scale;
        std::uint32_t width;
        std::uint32_t expected;
    };
    // Negative and NaN products end at 0 and infinite or too large ones at max, rather than
    // wrapping.
    const Row rows[] = {
        {800, 1.25, 585, 1000},
        {601, 1.5, 702, 902}, // 901.5 rounds up
        {800, 1.75, 819, 1400},
        {801, 1.75, 819, 1402}, // 1401.75
        {3, 0.1, 47, 1},        // 0.30000000000000004
        {0, 1.5, 468, 0},
        {0, 2.0, 0, 0},
        {1, 1.0, 468, 1},
        {max, 1.0, 468, max},
        {max, 1.5, 468, max}, // past the range: clamped, not wrapped
        {max / 2 + 1, 2.0, 468, max},
        {100, -1.0, 468, 0},
        {100, std::numeric_limits<double>::quiet_NaN(), 468, 0},
        {100, std::numeric_limits<double>::infinity(), 468, max},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.height) + " at " + std::to_string(row.scale));
        // A new shell per row, so sets holds exactly the one call this row makes.
        FakeShell shell;
        shell.window.scale = row.scale;
        shell.window.size = {row.width, 12345};
        auto r = resize_window(shell.app, row.height);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, nullptr);
        ASSERT_EQ(shell.window.sets.size(), 1u);
        EXPECT_EQ(shell.window.sets[0].width, row.width);
        EXPECT_EQ(shell.window.sets[0].height, row.expected);
        // physical_height is the pure form of the same calculation and must agree with what
        // resize_window applied.
        EXPECT_EQ(physical_height(row.height, row.scale), row.expected);
    }
}

// Each row makes a different step fail: the window pointer is missing, or scale, size or set
// fails. The command returns the text of the step that failed and leaves the window at its default
// 468 by 800.
TEST(ResizeWindow, FailuresAnswerTheirTextAndSetNothing) {
    struct Row {
        const char* name;
        void (*setup)(FakeShell&);
        const char* error;
    };
    const Row rows[] = {
        {"no window", [](FakeShell& s) { s.app.services.window = nullptr; }, "no main window"},
        {"scale", [](FakeShell& s) { s.window.scale_error = "scale refused"; }, "scale refused"},
        {"size", [](FakeShell& s) { s.window.size_error = "size refused"; }, "size refused"},
        {"set", [](FakeShell& s) { s.window.set_error = "set refused"; }, "set refused"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeShell shell;
        row.setup(shell);
        auto r = resize_window(shell.app, 700);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), row.error);
        EXPECT_TRUE(shell.window.sets.empty());
        EXPECT_EQ(shell.window.size.height, 800u);
    }
}

// stop_tunnel removes the entry under the id before it looks at the child, so the entry is gone
// even when the kill fails. Stopping an unknown id, a second stop, or an entry whose child is
// still null (a start under way) all succeed without a kill.
TEST(StopTunnel, RemovesTheEntryAndKillsItsProcess) {
    FakeShell shell;
    auto log = std::make_shared<FakeChild::Log>();
    {
        // The entries are filled under the lock and the lock is dropped before the commands run,
        // since stop_tunnel takes the same lock.
        auto t = shell.app.tunnels.lock();
        t->children["run"] = TunnelEntry{1, std::make_unique<FakeChild>("run", log)};
        t->children["stuck"] = TunnelEntry{
            2, std::make_unique<FakeChild>("stuck", log, "Operation not permitted (os error 1)")};
        t->children["starting"] = TunnelEntry{3, nullptr};
        t->children["other"] = TunnelEntry{4, std::make_unique<FakeChild>("other", log)};
    }
    struct Row {
        const char* id;
        std::optional<std::string> error;
    };
    // The second stuck row succeeds because the first removed the entry despite its failed kill;
    // RUN leaves run untouched because ids compare exactly.
    const Row rows[] = {
        {"never-ran", std::nullopt},
        {"run", std::nullopt},
        {"run", std::nullopt}, // a second stop: nothing left to stop
        {"stuck", "Operation not permitted (os error 1)"},
        {"stuck", std::nullopt},
        {"starting", std::nullopt},
        {"RUN", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        auto r = stop_tunnel(shell.app, row.id);
        if (row.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *row.error);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, nullptr);
        }
        EXPECT_FALSE(shell.app.tunnels.lock()->children.contains(row.id));
    }
    // Only the two entries that had a child were killed, each once, in the order of the rows;
    // other was never named and stays.
    EXPECT_EQ(log->kills, (std::vector<std::string>{"run", "stuck"}));
    auto t = shell.app.tunnels.lock();
    ASSERT_EQ(t->children.size(), 1u);
    EXPECT_TRUE(t->children.contains("other"));
}

// A successful copy passes the text through byte for byte, non-ASCII included; a failing clipboard
// returns its own text as the error and adds nothing to texts.
TEST(CopyText, PutsTheTextOrAnswersTheServiceError) {
    FakeShell shell;
    auto r = copy_text(shell.app, "https://a.example/files?id=x «ё»");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(shell.clipboard.texts, std::vector<std::string>{"https://a.example/files?id=x «ё»"});

    shell.clipboard.error = "clipboard busy";
    r = copy_text(shell.app, "second");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "clipboard busy");
    EXPECT_EQ(shell.clipboard.texts.size(), 1u);
}

// files is a copy, but browse_id and browse_enabled are reached through ->, so the copy sees the
// same state the command changes. Switching on keeps an existing id; switching off clears it, and
// a later switch on does not restore it.
TEST(SetFileBrowser, SwitchingOffDropsTheBrowseIdForGood) {
    FakeShell shell;
    auto files = shell.app.shares.lock()->files;
    auto browse_id = [&] {
        std::lock_guard lock(files.browse_id->mutex);
        return files.browse_id->id;
    };
    auto set_id = [&](std::string id) {
        std::lock_guard lock(files.browse_id->mutex);
        files.browse_id->id = std::move(id);
    };

    ASSERT_TRUE(set_file_browser(shell.app, true).has_value());
    EXPECT_TRUE(files.browse_enabled->load());
    set_id("AAAAAAAAAAAAAAAAAAAAAA");
    ASSERT_TRUE(set_file_browser(shell.app, true).has_value());
    EXPECT_EQ(browse_id(), "AAAAAAAAAAAAAAAAAAAAAA"); // switching on again keeps the link

    auto r = set_file_browser(shell.app, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, nullptr);
    EXPECT_FALSE(files.browse_enabled->load());
    EXPECT_EQ(browse_id(), std::nullopt);

    ASSERT_TRUE(set_file_browser(shell.app, true).has_value());
    EXPECT_TRUE(files.browse_enabled->load());
    EXPECT_EQ(browse_id(), std::nullopt); // a new id is drawn later, on demand
}

} // namespace
} // namespace quillow
