#pragma once
// Cuts a byte stream into lines the way the tunnel client's output is read.
// Platform-neutral; used by the process launcher of every system.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillow::platform {

// A line ends at the first "\n" among the bytes not yet handed out or, when
// they hold none, at the first "\r"; the line end stays part of the line.
// So the result can depend on how the bytes arrive: "a\rb\n" read at once is
// one line, read as "a\r" and then "b\n" it is two. Not thread-safe.
class LineSplitter {
public:
    // Adds the bytes of one read and returns the lines they complete, in order.
    std::vector<std::string> feed(std::string_view bytes);
    // The rest at the end of the stream (a last line without end), if any.
    std::vector<std::string> finish();

private:
    // Between calls this holds neither "\n" nor "\r", so a feed searches
    // only its new bytes and a long line stays linear.
    std::string pending_;
};

} // namespace quillow::platform
