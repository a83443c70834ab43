// The Linux forms: the XDG folders, Unix modes, a write cut short by the
// file-size limit.
#include "platform/app_paths.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quillow::platform {
namespace {

namespace fs = std::filesystem;

// Sets or removes environment variables for one test and puts them back.
class EnvScope {
public:
    // Remembers the variable's present value, or that it was unset, before changing it. A nullopt
    // value unsets the variable instead of setting it empty; the rows below treat unset and empty
    // as different cases.
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Walks the saved list backwards, so if one name was set twice in a scope, its first saved
    // value is put back last and wins.
    ~EnvScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    // Each pair is a variable name and its value before set was called, nullopt where it was
    // unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using test::names_in;
using test::read_file;
using test::TempDir;

// The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so results compare with plain 0700 or 0600. A failed stat is reported without stopping the
// test and then yields 0 from the zeroed struct.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The rows show XDG_DATA_HOME used only when it is set, non-empty and absolute; otherwise HOME
// plus .local/share; with neither usable, the error text "unknown path". For example
// "relative/data" with HOME "/home/u" falls back to the HOME form.
TEST(AppDataDir, FollowsTheXdgDataHomeThenHome) {
    struct Row {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected; // a path, or the error text
    };
    const Row rows[] = {
        {"/x/data", "/home/u", "/x/data/ru.ostrelwerk.quillow"},
        {std::nullopt, "/home/u", "/home/u/.local/share/ru.ostrelwerk.quillow"},
        {"", "/home/u", "/home/u/.local/share/ru.ostrelwerk.quillow"},
        {"relative/data", "/home/u", "/home/u/.local/share/ru.ostrelwerk.quillow"},
        {"/x/data", std::nullopt, "/x/data/ru.ostrelwerk.quillow"},
        {std::nullopt, std::nullopt, "unknown path"},
        {std::nullopt, "", "unknown path"},
        {"", "", "unknown path"},
    };
    for (const auto& row : rows) {
        // Unset values show as "<unset>" so the trace tells them apart from empty strings.
        SCOPED_TRACE(row.xdg.value_or("<unset>") + " | " + row.home.value_or("<unset>"));
        // A new EnvScope for every row, so each row's changes are undone before the next row sets
        // its own.
        EnvScope env;
        env.set("XDG_DATA_HOME", row.xdg);
        env.set("HOME", row.home);
        auto dir = app_data_dir();
        // Either the path or the error text is compared, so one expected column covers both
        // outcomes.
        EXPECT_EQ(dir ? dir->string() : dir.error(), row.expected);
    }
}

TEST(CreatePrivateDir, NewFoldersAreMode0700ExistingOnesKeepTheirMode) {
    TempDir tmp;
    // A known umask of 022 means the 0700 modes below come from create_private_dir itself and not
    // from the caller's mask.
    auto old_mask = ::umask(022);
    fs::create_directory(tmp.path() / "open");
    // The existing parent starts at 0755, so the test can show it is left as it was.
    fs::permissions(tmp.path() / "open", fs::perms(0755));

    // Three levels are missing below "open": a, b and app; each must come out 0700.
    auto made = create_private_dir(tmp.path() / "open" / "a" / "b" / "app");
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(mode_of(tmp.path() / "open"), 0755u);
    EXPECT_EQ(mode_of(tmp.path() / "open" / "a"), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "open" / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "open" / "a" / "b" / "app"), 0700u);
    ::umask(old_mask);
}

TEST(WritePrivateFile, TheFileIsMode0600WhateverItWasBefore) {
    TempDir tmp;
    auto path = tmp.path() / "auth.json";
    std::ofstream(path) << "old";
    // Starting from 0644 shows that 0600 is applied to a file that already exists, not only to new
    // ones.
    fs::permissions(path, fs::perms(0644));
    ASSERT_TRUE(write_private_file(path, "new").has_value());
    EXPECT_EQ(mode_of(path), 0600u);
    // Empty content and a path with no file before: still mode 0600.
    ASSERT_TRUE(write_private_file(tmp.path() / "fresh.toml", "").has_value());
    EXPECT_EQ(mode_of(tmp.path() / "fresh.toml"), 0600u);
}

TEST(WritePrivateFile, AWriteCutShortLeavesTheOldFileAndNoLeftovers) {
    TempDir tmp;
    auto path = tmp.path() / "auth.json";
    std::ofstream(path) << "good";

    // The write runs out of file-size limit half way, in a child process.
    pid_t pid = ::fork();
    // The child takes the file-size limit and the ignored signal, so the parent keeps writing
    // normally.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGXFSZ ignored, going past the limit makes the write fail with EFBIG instead of
        // killing the process, so write_private_file can return its error.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits of 8 bytes: the 100-byte content cannot fit, while the existing
        // 4-byte "good" is never touched.
        rlimit limit{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child exits 0 only if the write failed with exactly this text; _exit ends the child
        // without running the test framework's exit handlers.
        auto written = write_private_file(path, std::string(100, 'x'));
        ::_exit(!written.has_value() && written.error() == "File too large (os error 27)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Any exit other than 0, or death by a signal, fails here with the raw status printed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(path), "good");
    // Only auth.json remains, so no temporary file was left behind by the failed write.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"auth.json"});
}

} // namespace
} // namespace quillow::platform
