/*
 * Turns a call's JSON into typed arguments and into error text worded like a JSON reader's.
 * parse_call_json reads the call text, leaves out containers nested past max_args_depth and names
 * where the first one was. ArgReader then looks up each key in the argument object and checks its
 * JSON type and range. On failure, ArgReader::invalid wraps the reason, built by invalid_type,
 * invalid_integer or describe_json_value, in the "invalid args … for command …" frame. Every
 * function here is pure and keeps no shared state.
 */
#include "core/args.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace quillow {

namespace {

// Prints d in the shortest form that reads back as the same value; 64 bytes hold any double's
// text. Non-finite values get no suffix, and a text such as "1e+300" already has an 'e' and is
// left alone.
std::string float_text(double d) {
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    std::string s(buf, end);
    // Whole numbers still read as floating point: "5.0", not "5".
    if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s;
}

// E.g. integer 7 read where a string was wanted gives "invalid type: integer `7`, expected a
// string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

// E.g. ("70000", "u16") gives "invalid value: integer `70000`, expected u16".
std::string invalid_integer(const std::string& n, std::string_view expected) {
    return "invalid value: integer `" + n + "`, expected " + std::string(expected);
}

// An unsigned field of at most `max`; `name` is how the reason names the type.
std::expected<std::uint64_t, std::string> unsigned_value(const nlohmann::json& value,
                                                         std::uint64_t max, std::string_view name) {
    // A parsed non-negative integer is stored as unsigned, so it is taken here first: with max
    // 65535, 65535 passes and 70000 fails.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > max)
            return std::unexpected(invalid_integer(std::to_string(n), name));
        return n;
    }
    // Integers stored as signed: a negative one such as -1 fails with its own text, and a
    // non-negative one is checked against max as above.
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max)
            return std::unexpected(invalid_integer(std::to_string(n), name));
        return static_cast<std::uint64_t>(n);
    }
    // Floats are type errors even when whole, e.g. 1.0 gives "invalid type: floating point `1.0`,
    // expected u16"; strings, booleans and containers fail the same way.
    return std::unexpected(invalid_type(value, name));
}

} // namespace

std::string describe_json_value(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
        // The string as a JSON literal, so quotes and controls stay readable.
        return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    case nlohmann::json::value_t::binary:
        return "byte array";
    case nlohmann::json::value_t::discarded:
        return "discarded value";
    }
    return "unknown value";
}

// A missing key and an argument value that is no object give the same text, e.g. key "port" for
// command "serve": "invalid args `port` for command `serve`: command serve missing required key
// port".
std::expected<const nlohmann::json*, std::string> ArgReader::find(std::string_view key) const {
    if (args_.is_object()) {
        auto it = args_.find(key);
        if (it != args_.end())
            return &*it;
    }
    return std::unexpected(invalid(key, "command " + std::string(command_) +
                                            " missing required key " + std::string(key)));
}

CallJson parse_call_json(std::string_view text) {
    CallJson out;
    std::string top_key, args_key;
    // The callback sees every parse event. It remembers the latest key at depth 1 and at depth 2
    // so that a rejected container can be named, and returning false at a container's start makes
    // the parser leave that container out of value.
    nlohmann::json::parser_callback_t keep = [&](int depth, nlohmann::json::parse_event_t event,
                                                 nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::key && parsed.is_string()) {
            if (depth == 1)
                top_key = parsed.get<std::string>();
            if (depth == 2)
                args_key = parsed.get<std::string>();
            return true;
        }
        if (event != Event::object_start && event != Event::array_start)
            return true;
        // The top object is depth 0 here, and a container of the arguments
        // at level L starts at depth L.
        if (depth <= max_args_depth)
            return true;
        // Only the first too-deep container is named. E.g. in {"cmd":"x","args":{"a":[[…]]}}, an
        // array under "a" that starts at depth 65 gives "a". When "args" is an array, no depth-2
        // key was seen, so the name is "args". Under a top key "cmd" it is "cmd".
        if (!out.too_deep)
            out.too_deep = top_key != "args" ? top_key : args_key.empty() ? "args" : args_key;
        return false;
    };
    // With exceptions off, text that is no JSON yields a discarded value instead of throwing;
    // too_deep keeps any name found before the failure.
    out.value = nlohmann::json::parse(text.begin(), text.end(), keep, false);
    return out;
}

// Same frame as ArgReader::invalid, for the name held in CallJson::too_deep.
std::string args_too_deep(std::string_view key, std::string_view command) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: recursion limit exceeded";
}

std::string ArgReader::invalid(std::string_view key, const std::string& reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
           "`: " + reason;
}

// Nothing is converted: a number fails, e.g. 5 gives "…: invalid type: integer `5`, expected a
// string".
std::expected<std::string, std::string> ArgReader::text(std::string_view key) const {
    auto v = find(key);
    if (!v)
        return std::unexpected(v.error());
    if (!(*v)->is_string())
        return std::unexpected(invalid(key, invalid_type(**v, "a string")));
    return (*v)->get<std::string>();
}

std::expected<bool, std::string> ArgReader::boolean(std::string_view key) const {
    auto v = find(key);
    if (!v)
        return std::unexpected(v.error());
    if (!(*v)->is_boolean())
        return std::unexpected(invalid(key, invalid_type(**v, "a boolean")));
    return (*v)->get<bool>();
}

// The range check runs on the 64-bit value before narrowing, so the cast below cannot wrap.
std::expected<std::uint16_t, std::string> ArgReader::u16(std::string_view key) const {
    auto v = find(key);
    if (!v)
        return std::unexpected(v.error());
    auto n = unsigned_value(**v, std::numeric_limits<std::uint16_t>::max(), "u16");
    if (!n)
        return std::unexpected(invalid(key, n.error()));
    return static_cast<std::uint16_t>(*n);
}

std::expected<std::uint32_t, std::string> ArgReader::u32(std::string_view key) const {
    auto v = find(key);
    if (!v)
        return std::unexpected(v.error());
    auto n = unsigned_value(**v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n)
        return std::unexpected(invalid(key, n.error()));
    return static_cast<std::uint32_t>(*n);
}

// An empty array gives an empty vector. The first item that is not a string fails the whole key,
// and the error names the key, not the item's index.
std::expected<std::vector<std::string>, std::string> ArgReader::texts(std::string_view key) const {
    auto v = find(key);
    if (!v)
        return std::unexpected(v.error());
    const nlohmann::json& array = **v;
    if (!array.is_array())
        return std::unexpected(invalid(key, invalid_type(array, "a sequence")));
    std::vector<std::string> out;
    out.reserve(array.size());
    for (const auto& item : array) {
        if (!item.is_string())
            return std::unexpected(invalid(key, invalid_type(item, "a string")));
        out.push_back(item.get<std::string>());
    }
    return out;
}

} // namespace quillow
