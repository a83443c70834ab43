// Runs against the system's own protection: DPAPI on Windows; here the real
// Secret Service that scripts/test starts for the tests (gnome-keyring on a
// private bus), whose failure cases are tested through the driver, each on a
// bus of its own.
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>

namespace quillow::platform {
namespace {

TEST(DataProtection, SealsAndOpensAnyText) {
    const std::string texts[] = {
        "",
        "2aBcD3fGhIjK_token",
        "\xD1\x82\xD0\xBE\xD0\xBA\xD0\xB5\xD0\xBD \xE2\x80\x94 \xC2\xAB\xC2\xBB",
        std::string(5000, 'z'),
        std::string("quillow-sealed:1:AAAA"), // a text that looks sealed seals too
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        auto sealed = protect_text(text);
        ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
        EXPECT_TRUE(is_protected_text(*sealed));
        EXPECT_EQ(sealed->find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_:"),
                  std::string::npos)
            << *sealed;
        if (!text.empty()) {
            EXPECT_EQ(sealed->find(text), std::string::npos);
        }
        auto opened = unprotect_text(*sealed);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(*opened, text);
    }
}

TEST(DataProtection, EachSealIsFreshButTheKeyStaysTheSame) {
    auto a = protect_text("same");
    auto b = protect_text("same");
    ASSERT_TRUE(a.has_value()) << a.error().message;
    ASSERT_TRUE(b.has_value()) << b.error().message;
    EXPECT_NE(*a, *b); // a new nonce every time
    // Both still open: the second seal did not replace the key.
    EXPECT_EQ(unprotect_text(*a).value_or("<error>"), "same");
    EXPECT_EQ(unprotect_text(*b).value_or("<error>"), "same");
}

TEST(DataProtection, WhatNoKeyOpensIsTheTokenInTheClear) {
    auto sealed = protect_text("secret-token");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
    std::string tampered = *sealed;
    tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
    std::string cut = sealed->substr(0, sealed->size() - 4);
    const std::string texts[] = {
        "plain-token",
        "",
        "quillow-sealed:1:",
        "quillow-sealed:1:not base64!",
        "quillow-sealed:1:AAAA", // too short to hold a box
        "quillow-sealed:2:" + sealed->substr(17),
        tampered,
        cut,
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        auto opened = unprotect_text(text);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(*opened, text);
    }
}

} // namespace
} // namespace quillow::platform
