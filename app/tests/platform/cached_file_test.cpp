// What every system leaves to the blocking pool; Linux opens more at once
// (cached_file_posix_test.cpp).
#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace quillow::platform {
namespace {

TEST(CachedFile, WhatMightWaitOrFailIsLeftToTheBlockingPool) {
    test::TempDir dir{"quillow-cached"};
    std::ofstream(dir.path() / "f") << "0123456789";
    EXPECT_FALSE(File::open_if_cached(dir.path() / "missing"));
    // Opened by the blocking path: nothing is known of its file system.
    EXPECT_FALSE(File::open(dir.path() / "f").value()->in_memory(0, 10));
}

} // namespace
} // namespace quillow::platform
