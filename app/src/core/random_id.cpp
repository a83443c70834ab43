/*
 * Sixteen bytes become five full 3-byte groups of four base64 characters each, plus two characters
 * for the last byte, which gives 20 + 2 = 22 characters.
 */
#include "core/random_id.hpp"

#include "platform/random.hpp"

namespace quillow {

std::string encode_random_id(const std::array<std::uint8_t, 16>& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(22);
    std::size_t i = 0;
    // Each group packs three bytes into 24 bits, read as four 6-bit indexes; for example, the
    // bytes 0, 0, 1 give v = 1 and therefore "AAAB".
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // 16 = 5 * 3 + 1: one byte is left.
    std::uint8_t last = bytes[i];
    out += alphabet[last >> 2];
    out += alphabet[(last & 3) << 4];
    return out;
}

std::expected<std::string, std::string> new_random_id() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = platform::fill_random(bytes); !filled)
        return std::unexpected(filled.error());
    return encode_random_id(bytes);
}

} // namespace quillow
