/*
 * Converts between UTF-8 text and std::filesystem::path by the width of the native character:
 * two-byte paths go through the text.hpp conversions to and from UTF-16, other paths keep their
 * bytes as they are.
 */
#include "platform/path_text.hpp"

#include "platform/text.hpp"

namespace quillow::platform {

namespace {

using Native = std::filesystem::path::string_type;

// Templates, so that only the branch of this system's path type is compiled.
template <class Char> std::filesystem::path from_utf8(std::string_view text) {
    if constexpr (sizeof(Char) == 2) {
        // The two-byte branch converts through WTF-8, so a name holding an unpaired surrogate
        // still maps back to the same path.
        std::u16string utf16 = wtf8_to_utf16(text);
        return std::filesystem::path(std::basic_string<Char>(utf16.begin(), utf16.end()));
    } else {
        // Here the bytes pass through unchanged both ways, so a name that is not UTF-8 keeps its
        // exact bytes.
        return std::filesystem::path(std::basic_string<Char>(text));
    }
}

template <class Char> std::string to_utf8(const std::basic_string<Char>& native) {
    if constexpr (sizeof(Char) == 2)
        return utf16_to_wtf8(std::u16string(native.begin(), native.end()));
    else
        return native;
}

} // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
    return from_utf8<Native::value_type>(text);
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return to_utf8(path.native());
}

} // namespace quillow::platform
