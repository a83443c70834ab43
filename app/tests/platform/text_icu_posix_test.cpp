// The tables of platform/text.cpp against the host's ICU (root locale), for
// every code point and every neighbour of a final sigma.
#include "platform/text.hpp"

#include <random>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quillow::platform {
namespace {

std::string icu_lower(const std::string& utf8) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string icu_lossy(const std::string& bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(bytes).toUTF8String(out);
    return out;
}

std::string utf8_of(char32_t c) {
    std::string out;
    icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
    return out;
}

bool is_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

TEST(TextAgainstIcu, EveryCodePointLowerCasesAsIcuDoes) {
    int differing = 0;
    for (char32_t c = 0; c <= 0x10FFFF && differing < 10; ++c) {
        if (is_surrogate(c))
            continue;
        std::string s = utf8_of(c);
        if (to_lower(s) != icu_lower(s)) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
            ++differing;
        }
    }
}

TEST(TextAgainstIcu, FinalSigmaWithEveryNeighbour) {
    // Each code point before and after a capital sigma, after a cased letter
    // and before one, so that every case-ignorable and cased one is met.
    int differing = 0;
    for (char32_t c = 0; c <= 0x10FFFF && differing < 10; ++c) {
        if (is_surrogate(c))
            continue;
        std::string x = utf8_of(c);
        for (const std::string& s : {"A" + x + "Σ", "AΣ" + x, "AΣ" + x + "B", x + "Σ"}) {
            if (to_lower(s) != icu_lower(s)) {
                ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " in " << s;
                ++differing;
            }
        }
    }
}

TEST(TextAgainstIcu, LossyDecodingOfRandomAndShortBytes) {
    // Every sequence of up to three bytes drawn from the bytes that matter,
    // then random runs.
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                         0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                         0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
    std::vector<std::string> inputs;
    for (unsigned char a : interesting)
        for (unsigned char b : interesting)
            for (unsigned char c : interesting)
                inputs.push_back(
                    {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> byte(0x70, 0xFF);
    for (int n = 0; n < 20000; ++n) {
        std::string s(1 + n % 12, '\0');
        for (char& ch : s)
            ch = static_cast<char>(byte(gen));
        inputs.push_back(std::move(s));
    }
    int differing = 0;
    for (const auto& s : inputs) {
        if (differing >= 10)
            break;
        if (lossy_utf8(s) != icu_lossy(s) || to_lower(s) != icu_lower(icu_lossy(s))) {
            ADD_FAILURE() << testing::PrintToString(s);
            ++differing;
        }
    }
}

} // namespace
} // namespace quillow::platform
