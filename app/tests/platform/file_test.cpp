#include "platform/file.hpp"
#include "platform/walk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace quillow::platform {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("quillow-file-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(FileTest, ReadsAtAnyOffsetAndKnowsItsSize) {
    std::ofstream(dir_ / "f") << "0123456789";
    auto file = File::open(dir_ / "f");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ((*file)->size().value(), 10u);
    char buf[8];
    EXPECT_EQ((*file)->read_at(6, buf, sizeof buf).value(), 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ((*file)->read_at(10, buf, sizeof buf).value(), 0u);
}

TEST_F(FileTest, OpeningANamedPipeWithoutAWriterDoesNotWait) {
    // A visitor may ask for a pipe inside a shared folder; no writer ever comes.
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    auto file = File::open(dir_ / "pipe");
    ASSERT_TRUE(file) << file.error();
    char buf[8];
    auto n = (*file)->read_at(0, buf, sizeof buf);
    EXPECT_TRUE(!n || *n == 0);
}

TEST_F(FileTest, AMissingFileIsTheSystemsText) {
    auto file = File::open(dir_ / "missing");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "No such file or directory (os error 2)");
}

TEST_F(FileTest, AnOpenFileIsTheSameObjectWhateverIsRenamedAfter) {
    fs::path dir = fs::canonical(dir_);
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "other");
    std::ofstream(dir / "a" / "f") << "data";
    std::ofstream(dir / "other" / "f") << "other";
    auto file = File::open_to_check(dir / "a" / "f");
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE((*file)->readable());
    EXPECT_EQ((*file)->metadata().size, 4u);
    EXPECT_EQ((*file)->final_path().value_or(""), dir / "a" / "f");

    // The folder on the way is swapped for a link elsewhere.
    fs::rename(dir / "a", dir / "b");
    fs::create_directory_symlink(dir / "other", dir / "a");
    EXPECT_EQ((*file)->final_path().value_or(""), dir / "b" / "f");
    auto now = File::open(dir / "a" / "f");
    ASSERT_TRUE(now) << now.error();
    EXPECT_NE((*now)->id(), (*file)->id());
    EXPECT_EQ((*now)->final_path().value_or(""), dir / "other" / "f");
    char buf[8];
    EXPECT_EQ(std::string(buf, (*file)->read_at(0, buf, sizeof buf).value()), "data");

    fs::remove(dir / "b" / "f");
    EXPECT_FALSE((*file)->final_path());
    // A name that really ends so is still found.
    std::ofstream(dir / "b" / "g (deleted)") << "g";
    auto odd = File::open(dir / "b" / "g (deleted)");
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ((*odd)->final_path().value_or(""), dir / "b" / "g (deleted)");
}

TEST_F(FileTest, AFolderOpensItsEntriesByNameAndFollowsOnlyLinksItIsToldOf) {
    fs::path dir = fs::canonical(dir_);
    fs::create_directories(dir / "d");
    std::ofstream(dir / "d" / "real") << "real";
    fs::create_symlink(dir / "d" / "real", dir / "d" / "link");
    auto folder = Folder::open(dir.c_str());
    ASSERT_TRUE(folder);
    auto d = Folder::open((dir / "d").c_str(), folder->stat_entry("d")->id);
    ASSERT_TRUE(d);

    EXPECT_TRUE(d->stat_entry("link")->is_link);
    EXPECT_FALSE(d->stat_entry("real")->is_link);
    EXPECT_FALSE(d->open_entry("link", false));
    auto followed = d->open_entry("link", true);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ((*followed)->id(), d->stat_entry("real")->id);
    EXPECT_EQ((*d->open_entry("real", false))->id(), (*followed)->id());

    // Another folder at the same path is not the one accepted before.
    FileId accepted = d->id();
    fs::rename(dir / "d", dir / "d2");
    fs::create_directories(dir / "d");
    EXPECT_FALSE(Folder::open((dir / "d").c_str(), accepted));
    EXPECT_TRUE(Folder::open((dir / "d2").c_str(), accepted));
    EXPECT_FALSE(Folder::of(*followed)); // a file is no folder
}

TEST_F(FileTest, APathWithANulIsRefusedNotCutShort) {
    std::ofstream(dir_ / "real.txt") << "x";
    fs::path cut = (dir_ / "real.txt").native() + std::string("\0.png", 5);
    for (auto r : {File::open(cut), File::open_to_check(cut)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Invalid argument (os error 22)");
    }
    auto md = metadata(cut);
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error(), "Invalid argument (os error 22)");
    EXPECT_FALSE(canonical_path(cut));
}

} // namespace
} // namespace quillow::platform
