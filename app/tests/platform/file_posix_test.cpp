// The Linux forms: named pipes, a folder swapped for a link under an open
// file, and the final path of a removed file.
#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace quillow::platform {
namespace {

namespace fs = std::filesystem;

TEST(FilePosix, OpeningANamedPipeWithoutAWriterDoesNotWait) {
    // A visitor may ask for a pipe inside a shared folder; no writer ever comes.
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    auto file = File::open(dir.path() / "pipe");
    ASSERT_TRUE(file) << file.error();
    char buf[8];
    auto n = (*file)->read_at(0, buf, sizeof buf);
    EXPECT_TRUE(!n || *n == 0);
}

TEST(FilePosix, AFolderOnTheWaySwappedForALinkChangesNothingForTheOpenFile) {
    test::TempDir tmp;
    const fs::path& dir = tmp.path();
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "other");
    std::ofstream(dir / "a" / "f") << "data";
    std::ofstream(dir / "other" / "f") << "other";
    auto file = File::open_to_check(dir / "a" / "f");
    ASSERT_TRUE(file) << file.error();

    fs::rename(dir / "a", dir / "b");
    fs::create_directory_symlink(dir / "other", dir / "a");
    EXPECT_EQ((*file)->final_path().value_or(""), dir / "b" / "f");
    auto now = File::open(dir / "a" / "f");
    ASSERT_TRUE(now) << now.error();
    EXPECT_NE((*now)->id(), (*file)->id());
    EXPECT_EQ((*now)->final_path().value_or(""), dir / "other" / "f");
    char buf[8];
    EXPECT_EQ(std::string(buf, (*file)->read_at(0, buf, sizeof buf).value()), "data");

    // Removed: no final path. A name that really ends so is still found.
    fs::remove(dir / "b" / "f");
    EXPECT_FALSE((*file)->final_path());
    std::ofstream(dir / "b" / "g (deleted)") << "g";
    auto odd = File::open(dir / "b" / "g (deleted)");
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ((*odd)->final_path().value_or(""), dir / "b" / "g (deleted)");
}

} // namespace
} // namespace quillow::platform
