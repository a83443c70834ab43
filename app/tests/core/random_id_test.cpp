/*
 * Tests random ID text. encode_random_id turns 16 bytes into 22 characters of URL-safe base64 with
 * no padding. new_random_id draws fresh bytes and returns either the text or an error.
 */
#include "core/random_id.hpp"

#include <set>

#include <gtest/gtest.h>

namespace quillow {
namespace {

// Reads 32 hex digits, two per byte, into 16 bytes. A shorter string makes substr or stoi throw.
std::array<std::uint8_t, 16> from_hex(const std::string& hex) {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

TEST(RandomId, EncodesBytesInOrderAsUrlSafeBase64WithoutPadding) {
    // Expected texts from Python's base64.urlsafe_b64encode, padding removed.
    struct Row {
        const char* bytes;
        const char* text;
    };
    // Worked example: bytes fb ef be give the bits 111110 repeated, which is value 62, '-'. All-ff
    // gives 63, '_'. The last row covers both characters outside A–Z, a–z and 0–9.
    const Row rows[] = {
        {"00000000000000000000000000000000", "AAAAAAAAAAAAAAAAAAAAAA"},
        {"ffffffffffffffffffffffffffffffff", "_____________________w"},
        {"000102030405060708090a0b0c0d0e0f", "AAECAwQFBgcICQoLDA0ODw"},
        {"fbefbefbefbefbefbefbefbefbefbe03", "--------------------Aw"},
        {"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "8PHy8_T19vf4-fr7_P3-_w"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(encode_random_id(from_hex(row.bytes)), row.text);
    }
}

TEST(RandomId, FreshIdsAreDistinctAndUseTheAlphabet) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = new_random_id();
        ASSERT_TRUE(id.has_value()) << id.error();
        // 128 bits need 22 six-bit characters. The first 21 carry 126 bits; the last holds the
        // remaining two bits, so its value is 0, 16, 32 or 48, which is A, Q, g or w.
        ASSERT_EQ(id->size(), 22u);
        EXPECT_EQ(id->find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << *id;
        // The last character carries two bits and four zero bits.
        EXPECT_NE(std::string("AQgw").find(id->back()), std::string::npos) << *id;
        seen.insert(*id);
    }
    // A repeat among 200 draws of 128 bits each is so unlikely that any duplicate fails the test.
    EXPECT_EQ(seen.size(), 200u);
}

} // namespace
} // namespace quillow
