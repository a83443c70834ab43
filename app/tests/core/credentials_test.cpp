/*
 * Checks parse_saved_auth and serialize_saved_auth on the saved form, an object with string fields
 * domain and authtoken. Tests cover the layouts the parser accepts and the exact error text for
 * bad input, which includes the line and column where reading stopped. They also cover the nesting
 * limit and a writer whose output parses back to the same fields.
 */
#include "core/credentials.hpp"

#include <gtest/gtest.h>

namespace quillow {
namespace {

TEST(SavedAuthReader, AcceptsEveryObjectOfTheReadForm) {
    struct Row {
        std::string text;
        const char* domain;
        const char* authtoken;
    };
    const Row rows[] = {
        {R"({"domain":"d","authtoken":"t"})", "d", "t"},
        {R"({"authtoken":"t","domain":"d"})", "d", "t"},
        {" \t\r\n{ \"domain\" : \"d\" ,\n \"authtoken\" : \"t\" } \n", "d", "t"},
        // Unknown keys, whatever their values, also repeated and between the two.
        {R"({"domain":"d","x":{"y":[1,-2.5e3,true,false,null,{"z":"w"},[]]},"authtoken":"t"})", "d",
         "t"},
        {R"({"x":1,"x":"2","domain":"d","authtoken":"t","y":{}})", "d", "t"},
        {R"({"domain":"","authtoken":""})", "", ""},
        // Escapes, a key written with one, and a pair of surrogates.
        {R"({"dom\u0061in":"a\u00e9\n\"\\\/","authtoken":"t\ud83d\ude00"})", "a\xC3\xA9\n\"\\/",
         "t\xF0\x9F\x98\x80"},
        {"{\"domain\":\"\xD0\xBF\xD1\x80\xD0\xB8\",\"authtoken\":\"t\"}",
         "\xD0\xBF\xD1\x80\xD0\xB8", "t"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto saved = parse_saved_auth(row.text);
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_EQ(saved->domain, row.domain);
        EXPECT_EQ(saved->authtoken, row.authtoken);
    }
}

// Lines and columns count from 1 at the character where reading stopped, and empty input reports
// column 0. For "{}", the missing domain is reported at column 2, the closing brace. A known field
// given twice is an error, while repeated unknown keys, as in the previous test, are not.
TEST(SavedAuthReader, NamesWhatIsWrongAndWhereReadingStopped) {
    struct Row {
        std::string text;
        std::string error;
    };
    const Row rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n  ", "EOF while parsing a value at line 2 column 2"},
        {"{}", "missing field `domain` at line 1 column 2"},
        {R"({"domain":"a"})", "missing field `authtoken` at line 1 column 14"},
        {R"({"authtoken":"t"})", "missing field `domain` at line 1 column 17"},
        {"{\n\"domain\":\"a\"\n}", "missing field `authtoken` at line 3 column 1"},
        {R"({"domain":"a","domain":"b","authtoken":"t"})",
         "duplicate field `domain` at line 1 column 22"},
        {R"({"authtoken":"t","domain":"a","authtoken":"u"})",
         "duplicate field `authtoken` at line 1 column 41"},
        {R"({"domain":"a","authtoken":"t"}x)", "trailing characters at line 1 column 31"},
        {"{\"domain\":\"a\",\"authtoken\":\"t\"} \n {}", "trailing characters at line 2 column 2"},
        {R"({"domain":"a","authtoken":"t"})"
         "\n\n{",
         "trailing characters at line 3 column 1"},
        {"[]", "invalid type: sequence, expected struct SavedAuth at line 1 column 2"},
        {R"(["d","t"])", "invalid type: sequence, expected struct SavedAuth at line 1 column 9"},
        {R"("tok")", "invalid type: string \"tok\", expected struct SavedAuth at line 1 column 5"},
        {"42", "invalid type: integer `42`, expected struct SavedAuth at line 1 column 2"},
        {"null", "invalid type: null, expected struct SavedAuth at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct SavedAuth at line 1 column 4"},
        {R"({"domain":5,"authtoken":"t"})",
         "invalid type: integer `5`, expected a string at line 1 column 11"},
        {R"({"domain":"d","authtoken":null})",
         "invalid type: null, expected a string at line 1 column 30"},
        {R"({"domain":"d","authtoken":{"a":1}})",
         "invalid type: map, expected a string at line 1 column 33"},
        {R"({"domain":"a","authtoken":"t")", "EOF while parsing an object at line 1 column 29"},
        {R"({"domain":"a",)", "EOF while parsing a value at line 1 column 14"},
        {R"({"domain":)", "EOF while parsing a value at line 1 column 10"},
        {R"({"domain":"a)", "EOF while parsing a string at line 1 column 12"},
        {R"({"domain":"a",})", "trailing comma at line 1 column 15"},
        {R"({"domain" "a"})", "expected `:` at line 1 column 11"},
        {R"({"domain":"a" "authtoken":"t"})", "expected `,` or `}` at line 1 column 15"},
        {R"({domain:"a"})", "key must be a string at line 1 column 2"},
        {"{\"domain\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {R"({"domain":"\q"})", "invalid escape at line 1 column 13"},
        {R"({"domain":"\ud800"})", "unexpected end of hex escape at line 1 column 18"},
        {R"({"domain":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 17"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":tru})", "expected ident at line 1 column 9"},
        {R"({"x":})", "expected value at line 1 column 6"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto saved = parse_saved_auth(row.text);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), row.error);
    }
}

TEST(SavedAuthReader, StopsAtTheNestingLimitInsteadOfOverflowingTheStack) {
    // A key followed by 100000 opening brackets. The parse must end with a recursion-limit error;
    // the column in the message is not checked.
    std::string deep = R"({"x":)" + std::string(100000, '[');
    auto saved = parse_saved_auth(deep);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with("recursion limit exceeded at line 1 column "))
        << saved.error();
}

TEST(SavedAuthWriter, CompactKeysInOrderStandardEscapes) {
    struct Row {
        SavedAuth auth;
        std::string text;
    };
    const Row rows[] = {
        {{"example.com", "tok"}, R"({"domain":"example.com","authtoken":"tok"})"},
        {{"", ""}, R"({"domain":"","authtoken":""})"},
        {{"q\"\\\n\t\x01/", "\xD1\x82"},
         "{\"domain\":\"q\\\"\\\\\\n\\t\\u0001/\",\"authtoken\":\"\xD1\x82\"}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(serialize_saved_auth(row.auth), row.text);
        auto back = parse_saved_auth(row.text);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->domain, row.auth.domain);
        EXPECT_EQ(back->authtoken, row.auth.authtoken);
    }
}

} // namespace
} // namespace quillow
