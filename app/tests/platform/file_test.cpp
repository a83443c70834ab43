#include "platform/file.hpp"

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

} // namespace
} // namespace quillow::platform
