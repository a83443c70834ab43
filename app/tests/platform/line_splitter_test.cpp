/*
 * Tests LineSplitter, which takes output in reads of any size through feed, returns each line as
 * soon as its end arrives with the end bytes kept, and gives any unfinished rest through finish.
 * Within the buffered bytes a line is cut at the first newline, or at the first return if there is
 * no newline, so a return that comes before a newline in the same read stays inside the line. A
 * return that ends one read completes its line, so a newline in the next read becomes a line of
 * its own.
 */
#include "platform/line_splitter.hpp"

#include <gtest/gtest.h>

namespace quillow::platform {
namespace {

using Lines = std::vector<std::string>;

// One table row: the reads in order and the lines expected from all feeds plus finish.
struct Case {
    const char* name;
    std::vector<std::string> reads; // the bytes of each read, in order
    Lines lines;                    // every line, the rest at the end included
};

TEST(LineSplitter, CutsAtTheFirstNewlineElseTheFirstReturn) {
    const std::vector<Case> cases{
        {"newlines", {"a\nb\n"}, {"a\n", "b\n"}},
        {"returns only", {"a\rb\r"}, {"a\r", "b\r"}},
        {"crlf is one end", {"a\r\nb\r\n"}, {"a\r\n", "b\r\n"}},
        {"a return before a newline in one read stays inside", {"a\rb\n"}, {"a\rb\n"}},
        {"the same bytes in two reads are two lines", {"a\r", "b\n"}, {"a\r", "b\n"}},
        {"crlf split across reads", {"a\r", "\n"}, {"a\r", "\n"}},
        {"returns after the last newline", {"a\nb\rc\r"}, {"a\n", "b\r", "c\r"}},
        {"a rest is the last line", {"a\nrest"}, {"a\n", "rest"}},
        {"no end at all", {"no end"}, {"no end"}},
        {"a line over many reads", {"ab", "c", "d\ne"}, {"abcd\n", "e"}},
        {"empty lines", {"\n\n\r"}, {"\n", "\n", "\r"}},
        {"nothing", {}, {}},
        {"empty reads", {"", "x", ""}, {"x"}},
        {"bytes are kept as they are",
         {std::string("\xff\0z\n", 4)},
         {std::string("\xff\0z\n", 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new splitter for each case, so no rest carries over between cases.
        LineSplitter splitter;
        Lines got;
        for (const auto& read : c.reads) {
            for (auto& line : splitter.feed(read))
                got.push_back(std::move(line));
        }
        for (auto& line : splitter.finish())
            got.push_back(std::move(line));
        EXPECT_EQ(got, c.lines);
    }
}

TEST(LineSplitter, ALineCompletesAsSoonAsItsEndArrives) {
    LineSplitter splitter;
    EXPECT_EQ(splitter.feed("par"), Lines{});
    // Buffered "partial\rnext" holds no newline, so the cut is at the return and "next" waits for
    // more bytes.
    EXPECT_EQ(splitter.feed("tial\rnext"), Lines{"partial\r"});
    EXPECT_EQ(splitter.feed("\n"), Lines{"next\n"});
    // Nothing is left, so finish adds no line.
    EXPECT_EQ(splitter.finish(), Lines{});
}

// All 200000 lines come from a single feed, so each return must be found in a single pass over the
// bytes.
TEST(LineSplitter, ManyReturnsInOneLargeReadStayLinear) {
    // 200000 "x\r" lines: a quadratic search would take minutes here.
    std::string bytes;
    for (int i = 0; i < 200000; ++i)
        bytes += "x\r";
    LineSplitter splitter;
    auto lines = splitter.feed(bytes);
    ASSERT_EQ(lines.size(), 200000u);
    EXPECT_EQ(lines.front(), "x\r");
    EXPECT_EQ(lines.back(), "x\r");
}

} // namespace
} // namespace quillow::platform
