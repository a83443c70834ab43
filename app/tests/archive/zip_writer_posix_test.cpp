#include "archive/zip_writer.hpp"

#include "zip_test_util.hpp"

namespace quillow {
namespace {

namespace fs = std::filesystem;
using testing::file_entry;
using testing::readers_accept;
using testing::TempDir;
using testing::write_and_drain;
using testing::write_file;

TEST(WriteZip, ADeviceThatNeverEndsIsLeftOut) {
    // A device swapped in after the collection accepted a regular file: files
    // are read to their end, which a device need not have.
    TempDir dir;
    write_file(dir.path() / "after.txt", "after");
    auto d = write_and_drain({ZipEntry{"zero", fs::path("/dev/zero").native(), std::nullopt, false},
                              file_entry("after.txt", dir.path() / "after.txt")});
    using Want = std::vector<std::pair<std::string, std::optional<std::string>>>;
    Want want{{"after.txt", "after"}};
    EXPECT_TRUE(readers_accept(d.bytes(), &want));
}

} // namespace
} // namespace quillow
