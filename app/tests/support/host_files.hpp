#pragma once
// Big fixture trees made by a program of the machine that runs the tests:
// under Wine each file that the test made itself would cost round trips to
// the Wine server, minutes for a hundred thousand files.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace quillow::test {

// Makes the folder `dir` (and its parents) and in it the empty files
// <prefix><i> for i in [from, to).
inline ::testing::AssertionResult make_empty_files(const std::filesystem::path& dir,
                                                   const std::string& prefix, int from, int to) {
    std::filesystem::create_directories(dir);
    // One line: Wine hands a Linux program its arguments split from one command line.
    const char* script =
        "import os, sys; d, p, a, b = sys.argv[1:5]; "
        "[os.close(os.open(os.path.join(d, p + str(i)), os.O_CREAT | os.O_WRONLY)) "
        "for i in range(int(a), int(b))]";
    int code = run_host_program({"python3", "-c", script, host_path(dir), prefix,
                                 std::to_string(from), std::to_string(to)});
    if (code != 0)
        return ::testing::AssertionFailure()
               << "python3 made no files in " << host_path(dir) << " (exit code " << code << ")";
    return ::testing::AssertionSuccess();
}

// A TempDir that a host program empties: under Wine, removing a hundred
// thousand files one by one takes longer still than making them.
class HostTempDir : public TempDir {
public:
    using TempDir::TempDir;
    ~HostTempDir() { run_host_program({"rm", "-rf", "--", host_path(path())}); }
};

} // namespace quillow::test
