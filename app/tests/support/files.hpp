#pragma once
// Reading back what a test or the program wrote.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/path_text.hpp"

namespace quillow::test {

// The file's bytes; empty when it cannot be opened.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in the folder as UTF-8, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(platform::path_to_utf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace quillow::test
