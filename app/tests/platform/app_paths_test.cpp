/*
 * Checks the path helpers that behave alike on every system: where the app data folder lies, the
 * folder of the running program, making a private folder and writing a private file whole.
 * Failures are compared with os_error_text of the system's own code, picked at compile time by the
 * `windows` flag. Whether only the user may open something is checked through expect_only_user,
 * which skips the check under Wine instead of failing. Each test works in its own TempDir, so no
 * test sees another's files.
 */
#include "platform/app_paths.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/os_error.hpp"
#include "support/files.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace quillow::platform {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;
using test::TempDir;

// True where the preferred separator is a backslash; it chooses the expected program name, error
// codes and APPDATA check.
constexpr bool windows = fs::path::preferred_separator == '\\';

// Whether only the user may open `path`; where it cannot be checked, says why once.
void expect_only_user(const fs::path& path, bool want) {
    // Under Wine the reason is printed and nothing is checked, so the test passes without the
    // access check.
    if (auto wine = test::wine_version()) {
        std::cout << "access not checked under Wine " << *wine
                  << ": it keeps no real access control lists\n";
        return;
    }
    EXPECT_EQ(test::only_user_may_open(path), want) << path;
}

TEST(AppDataDir, IsTheIdentifierInTheUsersOwnDataFolder) {
    auto dir = app_data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_TRUE(dir->is_absolute()) << *dir;
    EXPECT_EQ(dir->filename(), "ru.ostrelwerk.quillow");
    // Only on Windows with APPDATA set is the parent compared; elsewhere just absoluteness and the
    // last name are checked.
    if (const char* roaming = std::getenv("APPDATA"); windows && roaming) {
        EXPECT_EQ(dir->parent_path(), path_from_utf8(roaming));
    }
}

TEST(ExecutableDir, IsTheFolderOfThisTestProgram) {
    auto dir = executable_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    // The test program's own file must be inside the returned folder, with .exe on Windows.
    EXPECT_TRUE(fs::exists(*dir / (windows ? "test_platform.exe" : "test_platform"))) << *dir;
}

TEST(CreatePrivateDir, NewFoldersAreTheUsersAloneExistingOnesAreLeftAsTheyAre) {
    TempDir tmp;
    // A Cyrillic name with a space checks that path_from_utf8 text reaches the system intact.
    fs::path open = tmp.path() / path_from_utf8("открытая папка");
    fs::create_directory(open);
    fs::path app = open / "a" / "b" / "app";
    auto made = create_private_dir(app);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(fs::is_directory(app));
    // "open" existed before the call, so it must keep its ordinary access; only the three folders
    // made by the call must be the user's alone.
    expect_only_user(open, false);
    for (const auto& dir : {open / "a", open / "a" / "b", app})
        expect_only_user(dir, true);

    // Again: nothing to do, not an error.
    EXPECT_TRUE(create_private_dir(app).has_value());
}

TEST(CreatePrivateDir, AFileInTheWayIsTheSystemsError) {
    TempDir tmp;
    std::ofstream(tmp.path() / "file") << "x";
    // ENOTDIR; ERROR_DIRECTORY
    const std::string want = os_error_text(windows ? 267 : 20);
    // Both the file itself and a path below it must fail with the same not-a-folder text.
    for (const fs::path& dir : {tmp.path() / "file", tmp.path() / "file" / "below"}) {
        SCOPED_TRACE(dir);
        auto made = create_private_dir(dir);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error(), want);
    }
}

TEST(WritePrivateFile, ReplacesTheContentWholeForTheUserAlone) {
    TempDir tmp;
    auto path = tmp.path() / "auth.json";
    // The old content is longer than the new, so a leftover tail would show if the file were
    // overwritten in place instead of replaced whole.
    std::ofstream(path) << "an older and much longer content than the new one";

    auto written = write_private_file(path, "new");
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read_file(path), "new");
    expect_only_user(path, true);

    ASSERT_TRUE(write_private_file(tmp.path() / "fresh.toml", "").has_value());
    EXPECT_EQ(read_file(tmp.path() / "fresh.toml"), "");
    expect_only_user(tmp.path() / "fresh.toml", true);
    // Only the two files written remain in the folder, with no temporary files beside them.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"auth.json", "fresh.toml"}));
}

TEST(WritePrivateFile, AFailedWriteLeavesWhatWasThereAndNoLeftovers) {
    TempDir tmp;
    std::ofstream(tmp.path() / "auth.json") << "good";
    fs::create_directory(tmp.path() / "taken");
    struct Case {
        const char* what;
        fs::path path;
        int posix, win; // the system's error code
    };
    // The second case fails because its parent folder does not exist at all.
    const Case cases[] = {
        // EISDIR; ERROR_ACCESS_DENIED
        {"a folder in the way of the rename", tmp.path() / "taken", 21, 5},
        // ENOENT; ERROR_PATH_NOT_FOUND
        {"no folder at all", tmp.path() / "missing" / "auth.json", 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto written = write_private_file(c.path, "x");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), os_error_text(windows ? c.win : c.posix));
    }
    // After both failures the unrelated existing file, the folder and the listing are unchanged.
    EXPECT_EQ(read_file(tmp.path() / "auth.json"), "good");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "taken"));
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"auth.json", "taken"}));
}

} // namespace
} // namespace quillow::platform
