/*
 * Table-driven checks of the parsing and selection helpers used when files are served: Range
 * header parsing, the /files query parser, collecting repeated sel values, counting downloads, and
 * turning selected values into items under a folder share or among shares. Each table pairs an
 * input with its expected result or error text. The error texts are the user-facing messages, so
 * they must change together with the code. The Selections fixture builds a small tree in a
 * temporary folder before each test, with a hidden folder and a link that points out of the share.
 */
#include "file_server/files.hpp"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace quillow {
namespace {

namespace fs = std::filesystem;
using Kind = RangeRequest::Kind;

// Used only to print readable failure messages. The "?" after the switch covers a kind value
// outside the three listed.
std::string show(const RangeRequest& r) {
    switch (r.kind) {
    case Kind::Ignore:
        return "Ignore";
    case Kind::Unsatisfiable:
        return "Unsatisfiable";
    case Kind::Partial:
        return "Partial " + std::to_string(r.start) + "-" + std::to_string(r.end);
    }
    return "?";
}

// On 10 bytes, "-3" gives the last three bytes, 7-9. A suffix or an end past the size is clamped
// to 0-9 or to end 9, and a start at or past the size is unsatisfiable. Only the exact lower-case
// "bytes=" prefix is accepted, with no space before or after the word. Spaces, tabs and a single
// '+' around the numbers are allowed. More than one range is ignored. 2^64-1 parses and is
// unsatisfiable, while 2^64 overflows and is ignored.
TEST(ParseRange, Table) {
    // A default-constructed RangeRequest is Ignore, meaning the whole file is served.
    const RangeRequest ignore{}, unsat{Kind::Unsatisfiable};
    auto part = [](std::uint64_t a, std::uint64_t b) { return RangeRequest{Kind::Partial, a, b}; };
    struct Case {
        std::optional<std::string> value;
        std::uint64_t size;
        RangeRequest want;
    };
    const Case cases[] = {
        {"bytes=0-", 10, part(0, 9)},
        {"bytes=-3", 10, part(7, 9)},
        {"bytes=-20", 10, part(0, 9)},
        {"bytes=2-100", 10, part(2, 9)},
        {"bytes=5-2", 10, ignore},
        {"bytes=0-1,3-4", 10, ignore},
        {"Bytes=0-1", 10, ignore},
        {"bytes=a-b", 10, ignore},
        {"bytes=1-+", 10, ignore},
        {"bytes=10-", 10, unsat},
        {"bytes=-0", 10, unsat},
        {"bytes= 1 - 2", 10, part(1, 2)},
        {"bytes=+1-2", 10, part(1, 2)},
        {"bytes=\t1\t-\t2\t", 10, part(1, 2)},
        {"bytes=9-9", 10, part(9, 9)},
        {"bytes=10-20", 10, unsat},
        {"bytes=20-15", 10, ignore}, // end < start wins over start >= size
        {"bytes=10-x", 10, ignore},  // a bad number wins too
        {"bytes=-", 10, ignore},
        {"bytes=-+", 10, ignore},
        {"bytes=--1", 10, ignore},
        {"bytes=1", 10, ignore},
        {"bytes=", 10, ignore},
        {"bytes", 10, ignore},
        {" bytes=0-1", 10, ignore},
        {"bytes =0-1", 10, ignore},
        {"bytes=0-1,", 10, ignore},
        {"bytes=18446744073709551615-", 10, unsat},
        {"bytes=18446744073709551616-", 10, ignore},
        {"bytes=0-18446744073709551616", 10, ignore},
        {"bytes=-18446744073709551615", 10, part(0, 9)},
        {"bytes=++1-2", 10, ignore},
        {std::nullopt, 10, ignore},
        // An empty file: every range that is not ignored is unsatisfiable.
        {"bytes=0-", 0, unsat},
        {"bytes=0-0", 0, unsat},
        {"bytes=-3", 0, unsat},
        {"bytes=-0", 0, unsat},
        {"bytes=5-2", 0, ignore},
        {"bytes=0-1,3-4", 0, ignore},
        {std::nullopt, 0, ignore},
    };
    for (const auto& c : cases) {
        // The string_view points into the case's string, which outlives the call. nullopt stands
        // for a request without the header.
        std::optional<std::string_view> v;
        if (c.value)
            v = *c.value;
        RangeRequest got = parse_range(v, c.size);
        EXPECT_EQ(got, c.want) << "'" << c.value.value_or("<none>") << "' on " << c.size
                               << " bytes gave " << show(got) << ", want " << show(c.want);
    }
}

// Only id, path and zip are captured, and other keys such as sel are skipped. A key without '='
// yields an empty value, and empty segments are skipped. Keys are case-sensitive and
// percent-decoded, so "i%64" is id and clashes with a literal id. '+' decodes to a space while %2B
// is a plus, and only the first '=' splits. Malformed escapes stay literal, and decoded bytes that
// are not valid UTF-8 become U+FFFD. A repeated id, path or zip fails with a message naming the
// field.
TEST(ParseFilesQuery, Table) {
    struct Case {
        std::optional<std::string> query;
        std::optional<std::string> id, path, zip;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, {}, {}, {}, ""},
        {"", {}, {}, {}, ""},
        {"id", "", {}, {}, ""},
        {"id=", "", {}, {}, ""},
        {"id=abc", "abc", {}, {}, ""},
        {"&&id=abc&&", "abc", {}, {}, ""},
        {"id=a&id=b", {}, {}, {}, "duplicate field `id`"},
        {"path=a&zip&path=b", {}, {}, {}, "duplicate field `path`"},
        {"zip=0&zip=1", {}, {}, {}, "duplicate field `zip`"},
        {"id=a&ID=b", "a", {}, {}, ""},
        {"i%64=x", "x", {}, {}, ""}, // keys are decoded
        {"id=x&i%64=y", {}, {}, {}, "duplicate field `id`"},
        {"id=a+b%20c", "a b c", {}, {}, ""},
        {"id=%2B", "+", {}, {}, ""},
        {"id=a=b", "a=b", {}, {}, ""},
        {"id=%ZZ%4", "%ZZ%4", {}, {}, ""},
        {"id=%FF", "\xEF\xBF\xBD", {}, {}, ""}, // invalid UTF-8 becomes U+FFFD
        {"id=%D0%B0", "а", {}, {}, ""},
        {"path=docs/2024/&zip", {}, "docs/2024/", "", ""},
        {"zip=0", {}, {}, "0", ""},
        {"sel=a&sel=b&id=q", "q", {}, {}, ""},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> q;
        if (c.query)
            q = *c.query;
        auto got = parse_files_query(q);
        std::string label = c.query.value_or("<none>");
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << label;
            EXPECT_EQ(got.error(), c.error) << label;
            continue;
        }
        ASSERT_TRUE(got) << label << ": " << got.error();
        EXPECT_EQ(got->id, c.id) << label;
        EXPECT_EQ(got->path, c.path) << label;
        EXPECT_EQ(got->zip, c.zip) << label;
    }
}

// Values come back in order with duplicates kept. Empty values and a bare "sel" are dropped. The
// key must be exactly "sel": it is neither decoded nor matched without case. Malformed escapes
// stay literal, but decoded bytes must form valid UTF-8; a stray byte, an overlong form or a
// surrogate fails the whole query.
TEST(SelectedValues, Table) {
    const std::string bad_encoding = "некорректная кодировка в выбранных элементах";
    const std::string too_many = "слишком много выбранных элементов (больше 200)";
    std::string two_hundred, two_hundred_one, with_empties;
    // 200 named values interleaved with 200 empty ones: empties do not count toward the limit of
    // 200, so this passes and one more value fails.
    for (int i = 0; i < 200; ++i)
        two_hundred += "sel=" + std::to_string(i) + "&sel=&";
    two_hundred_one = two_hundred + "sel=last";
    struct Case {
        std::optional<std::string> query;
        std::vector<std::string> values;
        std::string error;
    };
    std::vector<std::string> first200;
    for (int i = 0; i < 200; ++i)
        first200.push_back(std::to_string(i));
    const Case cases[] = {
        {std::nullopt, {}, ""},
        {"id=x", {}, ""},
        {"sel=a&sel=b&sel=a", {"a", "b", "a"}, ""},
        {"sel=%ZZ", {"%ZZ"}, ""},
        {"sel=a+b", {"a b"}, ""},
        {"sel=%2B", {"+"}, ""},
        {"sel=&sel&sel=x", {"x"}, ""},
        {"s%65l=x", {}, ""}, // the key is not decoded
        {"SEL=x", {}, ""},
        {"sel=a%2Fb", {"a/b"}, ""},
        {"sel=%D0%B0", {"а"}, ""},
        {"sel=%FF", {}, bad_encoding},
        {"sel=ok&sel=%C0%80", {}, bad_encoding}, // overlong form
        {"sel=%ED%A0%80", {}, bad_encoding},     // a surrogate
        {two_hundred, first200, ""},
        {two_hundred_one, {}, too_many},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> q;
        if (c.query)
            q = *c.query;
        auto got = selected_values(q);
        // Labels are cut to 60 characters so that the long generated queries stay readable in
        // failure output.
        std::string label = c.query.value_or("<none>").substr(0, 60);
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << label;
            EXPECT_EQ(got.error(), c.error) << label;
            continue;
        }
        ASSERT_TRUE(got) << label << ": " << got.error();
        EXPECT_EQ(*got, c.values) << label;
    }
}

// An id that is missing from the map is ignored and is not inserted, which the unchanged map size
// confirms.
TEST(CountDownload, RaisesOnlyAShareThatIsStillThere) {
    SharesMap shares;
    Share s;
    s.id = "a";
    shares.map.emplace("a", s);
    count_download(shares, "a");
    count_download(shares, "a");
    count_download(shares, "gone");
    EXPECT_EQ(shares.map.at("a").downloads, 2u);
    EXPECT_EQ(shares.map.size(), 1u);
}

class Selections : public ::testing::Test {
protected:
    void SetUp() override {
        // The TempDir is created in SetUp, and std::optional lets the fixture hold it without
        // constructing it earlier.
        tmp_dir_.emplace("quillow-sel");
        base_ = tmp_dir_->path();
        fs::create_directories(base_ / "docs" / "2024");
        fs::create_directories(base_ / "docs" / ".hidden");
        std::ofstream(base_ / "docs" / "2024" / "a.txt") << "a";
        std::ofstream(base_ / "docs" / "b.txt") << "b";
        std::ofstream(base_ / "outside.txt") << "o";
        // Without links (Wine) "out" is simply missing, which refuses alike.
        test::make_symlink(base_ / "outside.txt", base_ / "docs" / "out");
        share_.id = "S";
        share_.name = "docs";
        share_.path = base_ / "docs";
        share_.is_dir = true;
    }
    std::optional<test::TempDir> tmp_dir_;
    fs::path base_;
    Share share_;
};

// Each value resolves under the share root joined with the relative folder. The item keeps the
// share path as root, the full path, rel joined with '/', the last component as name, the share id
// and whether it is a folder. A nested value such as "2024/a.txt" is accepted, and its name is its
// last part.
TEST_F(Selections, FolderSelectionResolvesEachValueUnderThePath) {
    auto got = resolve_folder_selection(share_, "", {"2024", "b.txt", "2024/a.txt"});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    const SelectedItem& d = (*got)[0];
    EXPECT_EQ(d.root, share_.path);
    EXPECT_EQ(d.path, share_.path / "2024");
    EXPECT_EQ(d.rel, "2024");
    EXPECT_EQ(d.name, "2024");
    EXPECT_EQ(d.share_id, "S");
    EXPECT_TRUE(d.is_dir);
    EXPECT_FALSE((*got)[1].is_dir);
    EXPECT_EQ((*got)[2].name, "a.txt");

    auto inner = resolve_folder_selection(share_, "2024", {"a.txt"});
    ASSERT_TRUE(inner);
    EXPECT_EQ((*inner)[0].rel, "2024/a.txt");
    EXPECT_EQ((*inner)[0].path, share_.path / "2024" / "a.txt");
}

// Values are checked in order, and the first bad one fixes the 400 message. The cases cover
// leaving the share with "..", a missing name, a link out of the share, a hidden entry and a path
// through a file.
TEST_F(Selections, FolderSelectionFailsOnTheFirstBadValue) {
    struct Case {
        std::vector<std::string> values;
        std::string message;
    };
    const Case cases[] = {
        {{"b.txt", "../outside.txt", "missing"}, "некорректный выбор: ../outside.txt"},
        {{"missing", "b.txt"}, "некорректный выбор: missing"},
        {{"out"}, "некорректный выбор: out"},
        {{".hidden"}, "некорректный выбор: .hidden"},
        {{"b.txt/x"}, "некорректный выбор: b.txt/x"},
    };
    for (const auto& c : cases) {
        auto got = resolve_folder_selection(share_, "", c.values);
        ASSERT_FALSE(got) << c.message;
        EXPECT_EQ(got.error().status, 400u);
        EXPECT_EQ(got.error().message, c.message);
    }
}

// Each value is a share id, and the item covers the whole share: its path, an empty rel and the
// share's name. An unknown id fails with that id in the message, even after a valid one.
TEST_F(Selections, ShareSelectionNamesWholeShares) {
    SharesMap shares;
    shares.map.emplace("S", share_);
    auto got = resolve_share_selection(shares, {"S"});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0].path, share_.path);
    EXPECT_EQ((*got)[0].rel, "");
    EXPECT_EQ((*got)[0].name, "docs");
    EXPECT_TRUE((*got)[0].is_dir);
    auto bad = resolve_share_selection(shares, {"S", "nope"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "неизвестный элемент в выборе: nope");
}

} // namespace
} // namespace quillow
