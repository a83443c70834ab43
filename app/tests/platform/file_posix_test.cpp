// The Linux forms: named pipes, a folder swapped for a link under an open
// file, and the final path of a removed file.
#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "platform/walk.hpp"
#include "support/temp_dir.hpp"

namespace quillow::platform {
namespace {

namespace fs = std::filesystem;

TEST(FilePosix, APipeIsLookedAtButNeverOpenedForReading) {
    // A visitor may ask for a pipe inside a shared folder, or behind a link;
    // a local program may be waiting in its open for writing: no request may
    // be the reader that lets it through.
    test::TempDir dir;
    fs::path pipe = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink(pipe, dir.path() / "link");
    auto checked = File::open_to_check(dir.path() / "link");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE((*checked)->metadata().is_file);
    EXPECT_FALSE((*checked)->metadata().is_dir);
    EXPECT_EQ((*checked)->final_path().value_or(""), pipe);
    EXPECT_FALSE(File::for_reading(*checked));
    EXPECT_FALSE(File::open(pipe));
    auto folder = Folder::open(dir.path().c_str());
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->open_file("link"));
    auto entry = folder->open_entry("pipe", false);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_FALSE((*entry)->readable());
    // Without a reader, a writer that must not wait is refused (ENXIO):
    // nothing above stayed open as one.
    EXPECT_LT(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK), 0);
    EXPECT_EQ(errno, ENXIO);
}

TEST(FilePosix, AFolderOnTheWaySwappedForALinkChangesNothingForTheOpenFile) {
    test::TempDir tmp;
    const fs::path& dir = tmp.path();
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "other");
    std::ofstream(dir / "a" / "f") << "data";
    std::ofstream(dir / "other" / "f") << "other";
    auto file = File::open(dir / "a" / "f");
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
