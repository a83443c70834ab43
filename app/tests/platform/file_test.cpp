/*
 * Tests for File and Folder: opening by path, reading at an offset, checking an object before
 * reading it, and keeping track of which object a handle holds after renames. The fixture gives
 * each test a fresh temporary folder, so tests share no files. The usual sequence is open_to_check
 * for metadata and the final path, then for_reading from that same handle, so what is read is the
 * object that was checked. Identity is compared through id(), and Folder::open can be given an
 * expected FileId so that a different folder at the same path is refused.
 */
#include "platform/file.hpp"
#include "platform/walk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/os_error.hpp"
#include "platform/path_text.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace quillow::platform {
namespace {

namespace fs = std::filesystem;

// True only where the native separator is a backslash; it picks the Windows error code in the NUL
// test.
constexpr bool windows = fs::path::preferred_separator == '\\';

class FileTest : public ::testing::Test {
protected:
    test::TempDir tmp_{"quillow-file"};
    // A reference into tmp_, valid because members are built in declaration order and tmp_ comes
    // first.
    const fs::path& dir_ = tmp_.path();
};

TEST_F(FileTest, ReadsAtAnyOffsetAndKnowsItsSize) {
    std::ofstream(dir_ / "f") << "0123456789";
    auto file = File::open(dir_ / "f");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ((*file)->size().value(), 10u);
    char buf[8];
    // Offset 6 of a 10-byte file leaves 4 bytes, 6789, so an 8-byte buffer is only half filled; at
    // offset 10, the size, the result is 0 rather than an error.
    EXPECT_EQ((*file)->read_at(6, buf, sizeof buf).value(), 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ((*file)->read_at(10, buf, sizeof buf).value(), 0u);
}

TEST_F(FileTest, AMissingFileIsTheSystemsText) {
    auto file = File::open(dir_ / "missing");
    ASSERT_FALSE(file);
    // ENOENT and ERROR_FILE_NOT_FOUND
    EXPECT_EQ(file.error(), os_error_text(2));
}

TEST_F(FileTest, AnOpenFileIsTheSameObjectWhateverIsRenamedAfter) {
    fs::create_directories(dir_ / "a");
    std::ofstream(dir_ / "a" / "f") << "data";
    auto checked = File::open_to_check(dir_ / "a" / "f");
    ASSERT_TRUE(checked) << checked.error();
    // Only looked at: what reads it is opened from this handle later.
    EXPECT_FALSE((*checked)->readable());
    EXPECT_EQ((*checked)->metadata().size, 4u);
    EXPECT_EQ((*checked)->final_path().value_or(""), dir_ / "a" / "f");

    auto file = File::for_reading(*checked);
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE((*file)->readable());
    EXPECT_EQ((*file)->id(), (*checked)->id());
    // A handle that is already readable comes back as itself; nothing new is opened.
    EXPECT_EQ(File::for_reading(*file).value(), *file); // readable already

    // Renamed while open, and another file put in its place.
    fs::rename(dir_ / "a" / "f", dir_ / "a" / "g");
    std::ofstream(dir_ / "a" / "f") << "other";
    // Opened for reading later, it is that same object or nothing.
    if (auto again = File::for_reading(*checked)) {
        EXPECT_EQ((*again)->id(), (*checked)->id());
        char head[8];
        EXPECT_EQ(std::string(head, (*again)->read_at(0, head, sizeof head).value()), "data");
    }
    auto now = File::open(dir_ / "a" / "f");
    ASSERT_TRUE(now) << now.error();
    EXPECT_NE((*now)->id(), (*file)->id());
    EXPECT_EQ((*now)->final_path().value_or(""), dir_ / "a" / "f");
    char buf[8];
    EXPECT_EQ(std::string(buf, (*file)->read_at(0, buf, sizeof buf).value()), "data");
    EXPECT_EQ(std::string(buf, (*now)->read_at(0, buf, sizeof buf).value()), "other");
}

TEST_F(FileTest, TheFinalPathOfAnOpenFileGoesWithItsRename) {
    if (auto wine = test::wine_version())
        GTEST_SKIP() << "Wine " << *wine << ": a handle keeps the name it was opened by";
    fs::create_directories(dir_ / "a");
    std::ofstream(dir_ / "a" / "f") << "data";
    auto file = File::open_to_check(dir_ / "a" / "f");
    ASSERT_TRUE(file) << file.error();
    fs::rename(dir_ / "a" / "f", dir_ / "a" / "g");
    EXPECT_EQ((*file)->final_path().value_or(""), dir_ / "a" / "g");
}

TEST_F(FileTest, AnotherFolderAtTheSamePathIsNotTheOneAcceptedBefore) {
    fs::create_directories(dir_ / "d");
    std::ofstream(dir_ / "d" / "real") << "real";
    auto folder = Folder::open(dir_.c_str());
    ASSERT_TRUE(folder);
    // The id taken from the parent's entry pins which folder this open accepts.
    auto d = Folder::open((dir_ / "d").c_str(), folder->stat_entry("d")->id);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->stat_entry("real")->is_link);
    auto real = d->open_entry("real", false);
    ASSERT_TRUE(real) << real.error();
    EXPECT_EQ((*real)->id(), d->stat_entry("real")->id);

    FileId accepted = d->id();
    fs::rename(dir_ / "d", dir_ / "d2");
    fs::create_directories(dir_ / "d");
    // The new folder at d has another id, so it is refused, while the moved one at d2 still
    // matches.
    EXPECT_FALSE(Folder::open((dir_ / "d").c_str(), accepted));
    EXPECT_TRUE(Folder::open((dir_ / "d2").c_str(), accepted));
    EXPECT_FALSE(Folder::of(*real)); // a file is no folder
}

TEST_F(FileTest, AFolderFollowsOnlyTheLinksItIsToldOf) {
    if (auto why = test::links_unavailable())
        GTEST_SKIP() << *why;
    fs::create_directories(dir_ / "d");
    std::ofstream(dir_ / "d" / "real") << "real";
    ASSERT_TRUE(test::make_symlink(dir_ / "d" / "real", dir_ / "d" / "link"));
    auto d = Folder::open((dir_ / "d").c_str());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->stat_entry("link")->is_link);
    // Without following, a link entry is not opened; with following, the result is the target,
    // with the same id as real.
    EXPECT_FALSE(d->open_entry("link", false));
    auto followed = d->open_entry("link", true);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ((*followed)->id(), d->stat_entry("real")->id);
}

TEST_F(FileTest, APathWithANulIsRefusedNotCutShort) {
    std::ofstream(dir_ / "real.txt") << "x";
    // The explicit length keeps the NUL, giving real.txt followed by NUL and .png; an open that
    // stopped at the NUL would reach real.txt instead of failing.
    fs::path cut =
        (dir_ / "real.txt").native() + path_from_utf8(std::string_view("\0.png", 5)).native();
    // EINVAL; ERROR_INVALID_NAME
    const std::string want = os_error_text(windows ? 123 : 22);
    for (auto r : {File::open(cut), File::open_to_check(cut)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), want);
    }
    auto md = metadata(cut);
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error(), want);
    // canonical_path refuses it as well, so no call along the path reaches the shortened name.
    EXPECT_FALSE(canonical_path(cut));
}

} // namespace
} // namespace quillow::platform
