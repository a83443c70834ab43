#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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
    // In memory, but no disk's file system: the mount's type decides, as it
    // does for network and FUSE ones, whatever the file.
    if (std::filesystem::is_directory("/dev/shm")) {
        auto in_memory =
            std::filesystem::path("/dev/shm") / ("quillow-cached-" + std::to_string(::getpid()));
        std::ofstream(in_memory) << "x";
        EXPECT_TRUE(File::open(in_memory));
        EXPECT_FALSE(File::open_if_cached(in_memory));
        std::filesystem::remove(in_memory);
    }
}

TEST_F(CachedFileTest, APathAcrossAMountPointOpensAtOnceOnADisk) {
    // A second mount of the same disk: the path crosses a mount point, as
    // one on a separate /home or a USB disk does.
    std::filesystem::create_directory(dir_.path() / "real");
    std::filesystem::create_directory(dir_.path() / "mounted");
    std::ofstream(dir_.path() / "real" / "f") << "0123456789";
    if (::mount((dir_.path() / "real").c_str(), (dir_.path() / "mounted").c_str(), nullptr, MS_BIND,
                nullptr) != 0)
        GTEST_SKIP() << "cannot make a mount here: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{dir_.path() / "mounted"};
    auto path = dir_.path() / "mounted" / "f";
    ASSERT_TRUE(File::open(path)); // looked up once
    auto file = File::open_if_cached(path);
    ASSERT_TRUE(file);
    EXPECT_TRUE((*file)->in_memory(0, 10));
    EXPECT_TRUE(File::open_if_cached(dir_.path() / "mounted"));
}

} // namespace
} // namespace quillow::platform
