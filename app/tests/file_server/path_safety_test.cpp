/*
 * Checks the path-safety helpers on a real temporary tree. is_safe_segment is run against one
 * table under POSIX rules, under Windows rules, and under the running system's own rules.
 * is_hidden is given names under a folder that does not exist, so only the name can make an entry
 * hidden. resolve_under_root is tried against a share folder with nested folders, a hidden folder,
 * a sibling whose name starts like the share, and an outside folder. The fixture's check turns
 * each row into the expected path under the root, or into an expected refusal.
 */
#include "file_server/path_safety.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace quillow {
namespace {

namespace fs = std::filesystem;

// The third expectation picks a column by platform::forbids_windows_names(), so this one table
// also covers the default rules on either system.
TEST(IsSafeSegment, TableUnderBothSystemsRules) {
    struct Case {
        std::string segment;
        bool posix;   // ordinary names here; only what would escape or confuse is refused
        bool windows; // also the names Windows reserves
    };
    // No row allows under Windows rules what POSIX rules refuse. The rows marked true, false show
    // what Windows adds: backslash, colon, a trailing dot or space, and the reserved device names
    // followed by any extension ("lpt9.tar.gz"). Names that only contain such a name ("console",
    // "xcon"), or use com0, lpt0 or com10, pass. The NUL rows pass an explicit length, because a
    // plain string literal would stop at the NUL.
    const Case cases[] = {
        {".", false, false},
        {"..", false, false},
        {"a/b", false, false},
        {std::string("a\0b", 3), false, false},
        {std::string("real.txt\0.png", 13), false, false},
        {"a\tb", false, false},
        {"a\nb", false, false},
        {"\x1f", false, false},
        {"...", true, false},
        {"a\\b", true, false},
        {"a:b", true, false},
        {"C:x", true, false},
        {"file.txt:stream", true, false},
        {"name.", true, false},
        {"name ", true, false},
        {"CON", true, false},
        {"con", true, false},
        {"con.h", true, false},
        {"con.txt", true, false},
        {"Com1.log", true, false},
        {"lpt9.tar.gz", true, false},
        {"PRN", true, false},
        {"aux.c", true, false},
        {"nul", true, false},
        {"com9", true, false},
        {"LPT1", true, false},
        {"name.txt", true, true},
        {"archive.tar.gz", true, true},
        {".profile", true, true},
        {"com0", true, true},
        {"lpt0", true, true},
        {"com10", true, true},
        {"console", true, true},
        {"con-x.txt", true, true},
        {"xcon", true, true},
        {"a\x7f", true, true},
        {"отчёт.pdf", true, true},
        {"<>|?*\"", true, true},
        {" leading", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_safe_segment(c.segment, SegmentRules::posix), c.posix)
            << "posix, segment: \"" << c.segment << "\"";
        EXPECT_EQ(is_safe_segment(c.segment, SegmentRules::windows), c.windows)
            << "windows, segment: \"" << c.segment << "\"";
        // This system's own rules.
        EXPECT_EQ(is_safe_segment(c.segment),
                  platform::forbids_windows_names() ? c.windows : c.posix)
            << "segment: \"" << c.segment << "\"";
    }
}

// Everything sits under "/nowhere", so no metadata can be read. Only a leading dot or one of the
// listed system names, matched whole and regardless of case, makes an entry hidden:
// "desktop.ini.bak" and "thumbs" stay visible.
TEST(IsHidden, NamesAreHiddenWithoutTouchingTheDisk) {
    struct Case {
        std::string path;
        bool hidden;
    };
    const Case cases[] = {
        {"/nowhere/.git", true},
        {"/nowhere/.profile", true},
        {"/nowhere/Thumbs.db", true},
        {"/nowhere/DESKTOP.INI", true},
        {"/nowhere/ehthumbs.db", true},
        {"/nowhere/IconCache.db", true},
        {"/nowhere/$Recycle.Bin", true},
        {"/nowhere/System Volume Information", true},
        {"/nowhere/desktop.ini.bak", false},
        {"/nowhere/thumbs", false},
        {"/nowhere/plain.txt", false}, // missing: its metadata cannot be read, so visible
        {"/nowhere/\xff.txt", false},  // not valid Unicode: straight to the metadata
        // Not ASCII, yet lower-cased by full Unicode rules: KELVIN SIGN is "k".
        {"/nowhere/DES\xe2\x84\xaaTOP.INI", true},
        {"/nowhere/\xd0\x94\xd0\x95SKTOP.INI", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_hidden(platform::path_from_utf8(c.path)), c.hidden) << c.path;
}

// The share is base_/share. The folders share-sibling and outside lie beside it and hold files
// that must never be reachable through it.
class ResolveUnderRoot : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = tmp_.path();
        root_ = base_ / "share";
        fs::create_directories(root_ / "a" / "b" / "c");
        fs::create_directories(root_ / ".git");
        fs::create_directories(root_ / "sub");
        fs::create_directories(base_ / "share-sibling");
        fs::create_directories(base_ / "outside");
        write(root_ / "a" / "b" / "c" / "f.txt");
        write(root_ / "file.txt");
        write(root_ / ".git" / "config");
        write(root_ / "sub" / "desktop.ini");
        write(root_ / "sub" / "ok.txt");
        write(base_ / "share-sibling" / "x.txt");
        write(base_ / "outside" / "secret.txt");
    }
    static void write(const fs::path& p) { std::ofstream(p) << "data"; }

    struct Case {
        std::string rel;
        std::optional<std::string> expected; // relative to the root; absent: refused
    };
    void check(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            auto got = resolve_under_root(root_, c.rel);
            if (!c.expected) {
                EXPECT_FALSE(got) << "rel \"" << c.rel << "\" gave " << *got;
                continue;
            }
            // An empty expected path means the root itself. root_ / "" would gain a trailing
            // separator and compare unequal, so the root is used as it is.
            fs::path want = c.expected->empty() ? root_ : root_ / *c.expected;
            // This is ASSERT, not EXPECT, so a refusal ends the test before *got is read.
            ASSERT_TRUE(got) << "rel \"" << c.rel << "\" was refused";
            EXPECT_EQ(*got, want) << "rel \"" << c.rel << "\"";
        }
    }

    test::TempDir tmp_{"quillow-paths"};
    fs::path base_, root_;
};

// When the system folds letter case, "A/b" resolves to the spelling on disk, "a/b". Otherwise it
// is refused, because no "A" exists.
TEST_F(ResolveUnderRoot, Table) {
    // Names that differ in letter case alone name one entry where the system says so.
    const std::optional<std::string> other_case =
        platform::forbids_windows_names() ? std::optional<std::string>("a/b") : std::nullopt;
    // Empty, "/" and dot-only paths give the root. Repeated slashes, "." and a trailing slash are
    // normalised away. ".." is refused even where it would land back inside ("a/../a"). A missing
    // entry, any hidden component, and a file used as a folder are all refused.
    check({
        {"", ""},
        {"/", ""},
        {"././/.", ""},
        {"a/b/c/f.txt", "a/b/c/f.txt"},
        {"a//b/./c/", "a/b/c"},
        {"/a/b/c/f.txt/", "a/b/c/f.txt"},
        {"..", std::nullopt},
        {"a/../a", std::nullopt},
        {".../x", std::nullopt},
        {"C:x", std::nullopt},
        {"file.txt:stream", std::nullopt},
        {"file.txt/x", std::nullopt}, // a file used as a folder
        {"missing.txt", std::nullopt},
        {".git/config", std::nullopt}, // hidden component
        {".git", std::nullopt},
        {"sub/desktop.ini", std::nullopt},
        {"sub/ok.txt", "sub/ok.txt"},
        {"A/b", other_case},
        {std::string("file.txt\0.png", 13), std::nullopt}, // never cut short at the NUL
        {"sub/ok.txt\x01", std::nullopt},
    });
}

// A link is judged by where it leads. Its canonical target must lie under the root component by
// component, and the result is that target's path, not the link's. A dangling link is refused.
TEST_F(ResolveUnderRoot, LinksLeadOnlyToWhatIsInsideTheShare) {
    if (auto why = test::links_unavailable())
        GTEST_SKIP() << *why;
    const std::pair<fs::path, fs::path> links[] = {
        {root_ / "file.txt", root_ / "link-in"},
        {root_ / "a" / "b", root_ / "dirlink-in"},
        {base_ / "outside" / "secret.txt", root_ / "link-out"},
        {base_ / "outside", root_ / "dirlink-out"},
        {base_ / "share-sibling", root_ / "sibling-link"},
        {root_ / ".git" / "config", root_ / "to-hidden"},
        {root_ / "missing", root_ / "dangling"},
    };
    for (const auto& [target, link] : links)
        ASSERT_TRUE(test::make_symlink(target, link)) << link;
    check({
        {"link-in", "file.txt"}, // the target's canonical path inside the share
        {"dirlink-in/c/f.txt", "a/b/c/f.txt"},
        {"link-out", std::nullopt},
        {"dirlink-out/secret.txt", std::nullopt},
        {"sibling-link/x.txt", std::nullopt}, // "share-sibling" only starts like "share"
        {"to-hidden", std::nullopt},          // hidden after the link is resolved
        {"dangling", std::nullopt},
    });
}

// When the root is a file, an empty path or one of only separators and dots gives the file itself.
// Any real segment is refused, because a file has no children.
TEST_F(ResolveUnderRoot, SharedFileIsItsOwnRoot) {
    fs::path file = root_ / "file.txt";
    EXPECT_EQ(resolve_under_root(file, "").value_or(""), file);
    EXPECT_EQ(resolve_under_root(file, "/./").value_or(""), file);
    EXPECT_FALSE(resolve_under_root(file, "x"));
}

// Only components below the root are checked for being hidden, so a root named .git still serves
// its config.
TEST_F(ResolveUnderRoot, HiddenRootStillServesItsVisibleContents) {
    fs::path hidden = root_ / ".git";
    EXPECT_EQ(resolve_under_root(hidden, "config").value_or(""), hidden / "config");
}

// Nothing is remembered between calls: a refusal for a missing name does not outlast the file's
// creation.
TEST_F(ResolveUnderRoot, SeesWhatAppearsLater) {
    EXPECT_FALSE(resolve_under_root(root_, "new.txt"));
    write(root_ / "new.txt");
    EXPECT_EQ(resolve_under_root(root_, "new.txt").value_or(""), root_ / "new.txt");
}

} // namespace
} // namespace quillow
