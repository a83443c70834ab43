#pragma once
// Decoding a command's arguments from the page's JSON object, before the
// command runs. Failures read
// "invalid args `{key}` for command `{command}`: {reason}", the reason in the
// words of a JSON reader ("invalid type: string \"x\", expected u32").
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillow {

// Reads single arguments of one call. Pure; any thread. A key that is absent
// (or an argument value that is no object) is "missing"; unknown keys are
// never looked at.
class ArgReader {
public:
    ArgReader(const nlohmann::json& args, std::string_view command)
        : args_(args), command_(command) {}

    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;
    std::expected<std::uint16_t, std::string> u16(std::string_view key) const;
    std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
    std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const;

private:
    // The value under `key`, or the full error text for a missing key.
    std::expected<const nlohmann::json*, std::string> find(std::string_view key) const;
    std::string invalid(std::string_view key, const std::string& reason) const;

    const nlohmann::json& args_;
    std::string_view command_;
};

// How deep a call's arguments may nest; the argument object is level 1.
inline constexpr int max_args_depth = 64;

// One call's JSON text (an object such as {"cmd":…,"args":{…}}) read without
// ever going deeper than the arguments may: every array or object that nests
// more than max_args_depth levels below the top object's members is left
// out, and the first such place is named. Reading keeps no stack of its own
// per level, so text of any depth is safe. Pure; any thread.
struct CallJson {
    nlohmann::json value; // discarded when the text is no JSON
    // The argument under which the first container too deep was found: the
    // member of "args" (or "args" itself when it is no object), or the top
    // member holding it when that is not "args". Absent when none was.
    std::optional<std::string> too_deep;
};
CallJson parse_call_json(std::string_view text);

// "invalid args `{key}` for command `{command}`: recursion limit exceeded".
std::string args_too_deep(std::string_view key, std::string_view command);

// How a JSON reader names a value it did not expect: "string \"x\"",
// "integer `-1`", "floating point `1.5`", "boolean `true`", "null",
// "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

namespace detail {

template <class T> struct ArgDecoder;
template <> struct ArgDecoder<std::string> {
    static auto decode(const ArgReader& r, std::string_view key) { return r.text(key); }
};
template <> struct ArgDecoder<bool> {
    static auto decode(const ArgReader& r, std::string_view key) { return r.boolean(key); }
};
template <> struct ArgDecoder<std::uint16_t> {
    static auto decode(const ArgReader& r, std::string_view key) { return r.u16(key); }
};
template <> struct ArgDecoder<std::uint32_t> {
    static auto decode(const ArgReader& r, std::string_view key) { return r.u32(key); }
};
template <> struct ArgDecoder<std::vector<std::string>> {
    static auto decode(const ArgReader& r, std::string_view key) { return r.texts(key); }
};

template <class... A, std::size_t... I>
std::expected<std::tuple<A...>, std::string>
decode_args(const ArgReader& reader, const std::array<std::string_view, sizeof...(A)>& keys,
            std::index_sequence<I...>) {
    std::tuple<std::optional<A>...> values;
    std::string error;
    // The fold stops at the first failure, so keys are decoded in order and
    // the first bad one is reported.
    bool ok = (... && [&] {
        auto v = ArgDecoder<A>::decode(reader, keys[I]);
        if (!v) {
            error = std::move(v.error());
            return false;
        }
        std::get<I>(values) = std::move(*v);
        return true;
    }());
    if (!ok)
        return std::unexpected(std::move(error));
    return std::tuple<A...>(std::move(*std::get<I>(values))...);
}

} // namespace detail

// Decodes the arguments of types A... under `keys`, in that order; the first
// failure is the answer. Supported types: std::string, bool, std::uint16_t,
// std::uint32_t, std::vector<std::string>.
template <class... A>
std::expected<std::tuple<A...>, std::string>
decode_args(const nlohmann::json& args, std::string_view command,
            const std::array<std::string_view, sizeof...(A)>& keys) {
    ArgReader reader(args, command);
    return detail::decode_args<A...>(reader, keys, std::index_sequence_for<A...>{});
}

} // namespace quillow
