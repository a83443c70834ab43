/*
 * Checks ArgReader and decode_args, which read typed values from a command's JSON argument object.
 * Each case either decodes to a value, compared as parsed JSON, or fails with an exact error
 * string that starts with the prefix built below. The first test covers one key at a time across
 * text, bool, u16, u32 and text-list types. The second shows which key decode_args reports when
 * several are bad.
 */
#include "core/args.hpp"

#include <gtest/gtest.h>

namespace quillow {
namespace {

using nlohmann::json;

// For key "text" and the default command, this gives "invalid args `text` for command `cmd`: ".
std::string prefix(const std::string& key, const std::string& command = "cmd") {
    return "invalid args `" + key + "` for command `" + command + "`: ";
}

// A row either has error set, meaning it must fail with that reason, or has error nullptr and
// value holding the expected result as JSON text.
struct Case {
    const char* args;
    const char* key;
    const char* type;  // text, bool, u16, u32, texts
    const char* error; // reason after the prefix; nullptr: decodes
    const char* value; // the decoded value as JSON, when it decodes
};

// Calls the ArgReader method that matches type, with any unknown type falling through to texts.
// wrap turns each typed std::expected into one holding json, so every type is compared the same
// way.
std::expected<json, std::string> decode_one(const json& args, const Case& c) {
    ArgReader r(args, "cmd");
    std::string t = c.type;
    auto wrap = [](auto v) -> std::expected<json, std::string> {
        if (!v)
            return std::unexpected(v.error());
        return json(*v);
    };
    if (t == "text")
        return wrap(r.text(c.key));
    if (t == "bool")
        return wrap(r.boolean(c.key));
    if (t == "u16")
        return wrap(r.u16(c.key));
    if (t == "u32")
        return wrap(r.u32(c.key));
    return wrap(r.texts(c.key));
}

// Key lookup is case-sensitive, and arguments that are not an object report the key as missing. A
// number with a fraction part is a type error even when it is whole, such as 800.0. Negative or
// too-large integers are value errors, up to the u64 maximum.
TEST(ArgReader, DecodesOrExplains) {
    const Case cases[] = {
        // missing keys, and argument values that are no object
        {R"({})", "text", "text", "command cmd missing required key text", nullptr},
        {R"({"Text":"a"})", "text", "text", "command cmd missing required key text", nullptr},
        {R"([])", "height", "u32", "command cmd missing required key height", nullptr},
        {R"(null)", "enabled", "bool", "command cmd missing required key enabled", nullptr},
        // wrong JSON types
        {R"({"text":5})", "text", "text", "invalid type: integer `5`, expected a string", nullptr},
        {R"({"text":null})", "text", "text", "invalid type: null, expected a string", nullptr},
        {R"({"text":["a"]})", "text", "text", "invalid type: sequence, expected a string", nullptr},
        {R"({"enabled":"true"})", "enabled", "bool",
         R"(invalid type: string "true", expected a boolean)", nullptr},
        {R"({"enabled":1})", "enabled", "bool", "invalid type: integer `1`, expected a boolean",
         nullptr},
        {R"({"height":"800"})", "height", "u32", R"(invalid type: string "800", expected u32)",
         nullptr},
        {R"({"height":true})", "height", "u32", "invalid type: boolean `true`, expected u32",
         nullptr},
        {R"({"height":{}})", "height", "u32", "invalid type: map, expected u32", nullptr},
        {R"({"paths":"a"})", "paths", "texts", R"(invalid type: string "a", expected a sequence)",
         nullptr},
        {R"({"paths":["a",7]})", "paths", "texts", "invalid type: integer `7`, expected a string",
         nullptr},
        // fractions, also whole numbers written as floating point
        {R"({"height":1.5})", "height", "u32", "invalid type: floating point `1.5`, expected u32",
         nullptr},
        {R"({"height":800.0})", "height", "u32",
         "invalid type: floating point `800.0`, expected u32", nullptr},
        {R"({"localPort":80.25})", "localPort", "u16",
         "invalid type: floating point `80.25`, expected u16", nullptr},
        // negative numbers
        {R"({"height":-1})", "height", "u32", "invalid value: integer `-1`, expected u32", nullptr},
        {R"({"localPort":-65536})", "localPort", "u16",
         "invalid value: integer `-65536`, expected u16", nullptr},
        // bounds
        {R"({"localPort":0})", "localPort", "u16", nullptr, "0"},
        {R"({"localPort":65535})", "localPort", "u16", nullptr, "65535"},
        {R"({"localPort":65536})", "localPort", "u16",
         "invalid value: integer `65536`, expected u16", nullptr},
        {R"({"height":0})", "height", "u32", nullptr, "0"},
        {R"({"height":4294967295})", "height", "u32", nullptr, "4294967295"},
        {R"({"height":4294967296})", "height", "u32",
         "invalid value: integer `4294967296`, expected u32", nullptr},
        {R"({"height":18446744073709551615})", "height", "u32",
         "invalid value: integer `18446744073709551615`, expected u32", nullptr},
        // values that decode; unknown keys are ignored
        {R"({"text":"привет \"x\"","other":[1,{}]})", "text", "text", nullptr, R"("привет \"x\"")"},
        {R"({"text":""})", "text", "text", nullptr, R"("")"},
        {R"({"enabled":false})", "enabled", "bool", nullptr, "false"},
        {R"({"paths":[]})", "paths", "texts", nullptr, "[]"},
        {R"({"paths":["/a","/b"]})", "paths", "texts", nullptr, R"(["/a","/b"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " as " + c.type + " " + c.key);
        // Every case text is valid JSON, so parse always succeeds here and only the decoding is
        // under test.
        auto got = decode_one(json::parse(c.args), c);
        if (c.error) {
            // On an unexpected success, the decoded value is printed.
            ASSERT_FALSE(got.has_value()) << got->dump();
            EXPECT_EQ(got.error(), prefix(c.key) + c.error);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, json::parse(c.value));
        }
    }
}

// Keys are checked in the order of the keys list and the type list, not in the order they appear
// in the JSON, and decoding stops at the first failure. The second row has a bad localPort and a
// bad enabled, yet it reports the missing id. Extra keys such as "x" are ignored.
TEST(DecodeArgs, ReportsTheFirstBadKeyInOrder) {
    const std::array<std::string_view, 3> keys{"id", "localPort", "enabled"};
    struct Row {
        const char* args;
        const char* error; // nullptr: decodes
    };
    const Row rows[] = {
        {R"({})", "invalid args `id` for command `start`: command start missing required key id"},
        {R"({"localPort":-1,"enabled":1})",
         "invalid args `id` for command `start`: command start missing required key id"},
        {R"({"id":"a","localPort":-1,"enabled":1})",
         "invalid args `localPort` for command `start`: invalid value: integer `-1`, expected u16"},
        {R"({"id":"a","localPort":1,"enabled":1})",
         "invalid args `enabled` for command `start`: invalid type: integer `1`, expected a "
         "boolean"},
        {R"({"enabled":true,"localPort":3000,"id":"a","x":null})", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args);
        auto got =
            decode_args<std::string, std::uint16_t, bool>(json::parse(row.args), "start", keys);
        if (row.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), row.error);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, std::make_tuple(std::string("a"), std::uint16_t{3000}, true));
        }
    }
}

} // namespace
} // namespace quillow
