#pragma once
// Big fixture trees made by a program of the machine that runs the tests:
// under Wine each file that the test made itself would cost round trips to
// the Wine server, minutes for a hundred thousand files.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace quillow::test {

// Makes the folder `dir` (and its parents) and in it the files <prefix><i>
// for i in [from, to), each of `bytes` bytes "x".
inline ::testing::AssertionResult make_files(const std::filesystem::path& dir,
                                             const std::string& prefix, int from, int to,
                                             std::size_t bytes = 0) {
    std::filesystem::create_directories(dir);
    // A few are made sooner here than a program is started (seconds under Wine).
    if (to - from < 1000) {
        for (int i = from; i < to; ++i)
            std::ofstream(dir / (prefix + std::to_string(i)), std::ios::binary)
                << std::string(bytes, 'x');
        return ::testing::AssertionSuccess();
    }
    // One line: Wine hands a Linux program its arguments split from one command line.
    const char* script =
        "import os, pathlib, sys; d, p, a, b, n = sys.argv[1:6]; data = b'x' * int(n); "
        "[pathlib.Path(f).write_bytes(data) if data else os.close(os.open(f, os.O_CREAT, 0o644)) "
        "for f in (os.path.join(d, p + str(i)) for i in range(int(a), int(b)))]";
    int code = run_host_program({"python3", "-c", script, host_path(dir), prefix,
                                 std::to_string(from), std::to_string(to), std::to_string(bytes)});
    if (code != 0)
        return ::testing::AssertionFailure()
               << "python3 made no files in " << host_path(dir) << " (exit code " << code << ")";
    return ::testing::AssertionSuccess();
}

// A TempDir that a host program empties, for trees of many thousand files:
// under Wine each removal is a round trip to its server (about a millisecond),
// and starting the program a second or two.
class HostTempDir : public TempDir {
public:
    using TempDir::TempDir;
    ~HostTempDir() { run_host_program({"rm", "-rf", "--", host_path(path())}); }
};

} // namespace quillow::test
