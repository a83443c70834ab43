#pragma once
// Unicode helpers on UTF-8 text, the same on every system (tables made from
// the Unicode Character Database at build time; lower-casing is the root
// locale's). Thread-safe; no state.
#include <string>
#include <string_view>

namespace quillow::platform {

// Full Unicode lower-case mapping of valid UTF-8 text, final sigma included;
// invalid sequences become U+FFFD first.
std::string to_lower(std::string_view utf8);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// UTF-16 as the generalised UTF-8 that carries unpaired surrogates too
// (which is_valid_utf8 then refuses), and back: a system name survives the
// round trip even when it is not valid Unicode. Invalid input bytes become
// U+FFFD on the way to UTF-16.
std::string utf16_to_wtf8(std::u16string_view utf16);
std::u16string wtf8_to_utf16(std::string_view wtf8);

} // namespace quillow::platform
