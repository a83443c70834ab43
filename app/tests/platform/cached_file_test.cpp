// What every system leaves to the blocking pool; Linux opens more at once
// (cached_file_posix_test.cpp).
#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/slow_storage.hpp"
#include "support/temp_dir.hpp"

namespace quillow::platform {
namespace {

TEST(CachedFile, WhatMightWaitOrFailIsLeftToTheBlockingPool) {
    test::TempDir dir{"quillow-cached"};
    std::ofstream(dir.path() / "f") << "0123456789";
    EXPECT_FALSE(File::open_if_cached(dir.path() / "missing"));
    // Opened by the blocking path: nothing is known of its file system.
    EXPECT_FALSE(File::open(dir.path() / "f").value()->in_memory(0, 10));

    simulate_slow_storage(dir.path(), std::chrono::milliseconds(0));
    EXPECT_FALSE(File::open_if_cached(dir.path() / "f"));
    auto slow = File::open(dir.path() / "f");
    ASSERT_TRUE(slow) << slow.error();
    char c;
    EXPECT_FALSE((*slow)->read_at_if_cached(0, &c, 1));
    EXPECT_FALSE((*slow)->in_memory(0, 1));
    EXPECT_EQ((*slow)->read_at(0, &c, 1).value(), 1u);
    simulate_slow_storage({}, std::chrono::milliseconds(0));
}

} // namespace
} // namespace quillow::platform
