#include "platform/random.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace quillow::platform {
namespace {

TEST(FillRandom, FillsEverySizeAndNeverRepeats) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{300000}}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> a(size, 0);
        std::vector<std::uint8_t> b(size, 0);
        ASSERT_TRUE(fill_random(a).has_value());
        ASSERT_TRUE(fill_random(b).has_value());
        if (size >= 16) {
            EXPECT_NE(a, b);
            // Large draws reach the end of the buffer (getrandom may return short).
            EXPECT_FALSE(std::all_of(a.end() - 16, a.end(), [](auto v) { return v == 0; }));
        }
    }
}

} // namespace
} // namespace quillow::platform
