#pragma once
// Share ids and browse ids: 16 random bytes as 22 characters of URL-safe
// base64 without padding.
#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace quillow {

// A fresh id, or "OS Error: {0}" when the system's generator fails.
// Thread-safe.
std::expected<std::string, std::string> new_random_id();

// The 22-character text of 16 bytes, in the order given; the last byte gives
// two characters (its top six bits, then its low two bits and four zero bits).
// Pure.
std::string encode_random_id(const std::array<std::uint8_t, 16>& bytes);

} // namespace quillow
