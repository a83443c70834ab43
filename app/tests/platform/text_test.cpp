#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace quillow::platform {
namespace {

struct LowerCase {
    const char* in;
    const char* out;
};

TEST(ToLower, FullMappingFinalSigmaAndInvalidBytes) {
    const LowerCase cases[] = {
        {"Thumbs.DB", "thumbs.db"},
        {"$RECYCLE.BIN", "$recycle.bin"},
        {"Папка Документы", "папка документы"},
        {"ÀÉÎ ÕÜ", "àéî õü"},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"}, // U+0130 becomes two code points
        {"ΟΔΟΣ", "οδος"},
        {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
        {"Σ", "σ"},                   // no cased letter before it
        {"ΑΣ'Α", "ασ'α"},             // a cased letter follows across the apostrophe
        {"ΑΣ'", "ας'"},               // the apostrophe is case-ignorable
        {"Α\xCD\x85Σ", "α\xCD\x85ς"}, // U+0345 is skipped though it is cased too
        {"ǅ", "ǆ"},
        {"𐐀", "𐐨"},
        {"A\xFF"
         "B",
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

struct LossyCase {
    std::string in;
    std::string out;
};

TEST(LossyUtf8, EachMaximalInvalidSubpartIsOneReplacement) {
    const std::string r = "\xEF\xBF\xBD";
    const LossyCase cases[] = {
        {"plain", "plain"},
        {"Привет", "Привет"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\x80", r},
        {"\xC0\xAF", r + r},         // overlong lead: never a lead
        {"\xE0\x80\x80", r + r + r}, // overlong three-byte form
        {"\xED\xA0\x80", r + r + r}, // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xE2\x82", r}, // cut short: one subpart
        {"\xF0\x9F\x98"
         "a",
         r + "a"},
        {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
        {"\xFE\xFF", r + r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
    }
}

} // namespace
} // namespace quillow::platform
