#include "platform/path_text.hpp"

#include <type_traits>

#include "platform/text.hpp"

namespace quillow::platform {

namespace {
using Native = std::filesystem::path::string_type;
constexpr bool wide = std::is_same_v<Native::value_type, wchar_t>;
} // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
    if constexpr (wide) {
        std::u16string utf16 = wtf8_to_utf16(text);
        return std::filesystem::path(Native(utf16.begin(), utf16.end()));
    } else {
        return std::filesystem::path(Native(text));
    }
}

std::string path_to_utf8(const std::filesystem::path& path) {
    if constexpr (wide) {
        const Native& n = path.native();
        return utf16_to_wtf8(std::u16string(n.begin(), n.end()));
    } else {
        return path.native();
    }
}

} // namespace quillow::platform
