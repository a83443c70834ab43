/*
 * Keeps the unfinished tail of the stream in pending_ and cuts complete lines off its front as
 * bytes arrive; finish hands out whatever tail is left, so every byte fed comes out once.
 */
#include "platform/line_splitter.hpp"

namespace quillow::platform {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    // Example: pending_ "ab" fed "c\nd" gives from 2, a "\n" at 3, the line "abc\n", then start 4;
    // no line end remains, so "d" stays pending.
    std::size_t from = pending_.size();
    pending_.append(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Once no "\n" is left after `from`, none appears later in this feed.
    bool newline_left = true;
    for (;;) {
        std::size_t end = std::string::npos;
        if (newline_left) {
            end = pending_.find('\n', from);
            newline_left = end != std::string::npos;
        }
        if (!newline_left)
            end = pending_.find('\r', from);
        if (end == std::string::npos)
            break;
        lines.push_back(pending_.substr(start, end + 1 - start));
        start = from = end + 1;
    }
    pending_.erase(0, start);
    return lines;
}

std::vector<std::string> LineSplitter::finish() {
    std::vector<std::string> lines;
    if (!pending_.empty())
        lines.push_back(std::move(pending_));
    pending_.clear();
    return lines;
}

} // namespace quillow::platform
