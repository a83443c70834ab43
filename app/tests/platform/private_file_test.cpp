// A private file is replaced while another reader holds the old one: a tunnel
// client reads its configuration at its start, and one that is being killed
// keeps it open until it is gone, while a restart writes the file anew.
#include <chrono>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "platform/app_paths.hpp"
#include "support/files.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace quillow::platform {
namespace {

TEST(PrivateFile, ReplacesAFileThatAReaderHoldsOpenForAMoment) {
    test::TempDir dir;
    auto file = dir.path() / "tunnel-row.toml";
    ASSERT_TRUE(write_private_file(file, "old\n"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Null where the system knows no such lock: then nothing is in the way.
        auto held = test::hold_without_read_sharing(file);
        std::thread release([&held] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            held.reset();
        });
        auto written = write_private_file(file, "new " + std::to_string(round) + "\n");
        release.join();
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(test::read_file(file), "new " + std::to_string(round) + "\n");
    }
}

TEST(PrivateFile, AFolderInTheWayIsRefusedAndStays) {
    test::TempDir dir;
    auto file = dir.path() / "auth.json";
    std::filesystem::create_directory(file);
    auto written = write_private_file(file, "{}");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

} // namespace
} // namespace quillow::platform
