#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/slow_storage.hpp"
#include "support/temp_dir.hpp"

namespace quillow::platform {
namespace {

class CachedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat st {};
        ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
        if (major(st.st_dev) == 0)
            GTEST_SKIP() << "the temporary folder is not on a disk's own file system";
    }
    void TearDown() override { simulate_slow_storage({}, std::chrono::milliseconds(0)); }
    test::TempDir dir_{"quillow-cached"};
};

TEST_F(CachedFileTest, AFileJustWrittenOpensAndReadsWithoutWaiting) {
    std::ofstream(dir_.path() / "f") << "0123456789";
    auto file = File::open_if_cached(dir_.path() / "f");
    ASSERT_TRUE(file);
    char buf[16];
    EXPECT_EQ((*file)->read_at_if_cached(3, buf, sizeof buf), 7u);
    EXPECT_EQ(std::string(buf, 7), "3456789");
    EXPECT_EQ((*file)->read_at_if_cached(10, buf, sizeof buf), 0u);
    EXPECT_EQ((*file)->size().value(), 10u);
    EXPECT_TRUE((*file)->in_memory(0, 10));
    EXPECT_TRUE((*file)->in_memory(9, 1));
    EXPECT_TRUE(File::open_if_cached(dir_.path()));
}

TEST_F(CachedFileTest, LinksPipesAndMemoryFileSystemsAreLeftToTheBlockingPool) {
    ASSERT_EQ(::mkfifo((dir_.path() / "pipe").c_str(), 0600), 0);
    std::ofstream(dir_.path() / "f") << "x";
    // Reached through a link: its final path is not the one asked for.
    std::filesystem::create_symlink("f", dir_.path() / "link");
    EXPECT_FALSE(File::open_if_cached(dir_.path() / "link"));
    EXPECT_FALSE(File::open_if_cached(dir_.path() / "pipe"));
    // In memory, but on an anonymous device as network folders are: the
    // rule is the device's, whatever the file.
    if (std::filesystem::is_directory("/dev/shm")) {
        auto in_memory =
            std::filesystem::path("/dev/shm") / ("quillow-cached-" + std::to_string(::getpid()));
        std::ofstream(in_memory) << "x";
        EXPECT_TRUE(File::open(in_memory));
        EXPECT_FALSE(File::open_if_cached(in_memory));
        std::filesystem::remove(in_memory);
    }
}

} // namespace
} // namespace quillow::platform
