#pragma once
// Process checks for tests that must leave no process behind.
#include <fstream>
#include <iterator>
#include <string>

namespace quillow::test {

// Whether the pid is a process that has not ended (a zombie has ended).
inline bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return false;
    std::string text(std::istreambuf_iterator<char>(stat), {});
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

} // namespace quillow::test
