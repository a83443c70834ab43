// Names that Windows reserves are ordinary names on Linux disks.
#include "file_server/path_safety.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quillow {
namespace {

// Each name is first created as a real file, since resolve_under_root refuses entries that do not
// exist. Then the bare name and the "./name/" spelling, with a leading dot segment and a trailing
// slash, must both resolve to that one file inside the root.
TEST(ResolveUnderRootPosix, WindowsReservedNamesAreOrdinaryNamesHere) {
    test::TempDir root{"quillow-paths"};
    for (std::string name : {"aux.c", "con.h", "a:b", "a\\b", "name.", "name "}) {
        std::ofstream(root.path() / name) << "data";
        EXPECT_EQ(resolve_under_root(root.path(), name).value_or(""), root.path() / name) << name;
        EXPECT_EQ(resolve_under_root(root.path(), "./" + name + "/").value_or(""),
                  root.path() / name)
            << name;
    }
}

} // namespace
} // namespace quillow
