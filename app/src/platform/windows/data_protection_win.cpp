/*
 * Seals text with the user's DPAPI key and stores it as a fixed prefix followed by unpadded
 * base64url of the sealed bytes; unsealing reverses those steps. Because unprotect_text hands back
 * the stored text itself on any failure, a value that was never sealed, or that cannot be
 * unsealed, passes through unchanged.
 */
#include "platform/data_protection.hpp"

#include <windows.h>

#include <dpapi.h>

#include <optional>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace quillow::platform {

namespace {

constexpr std::string_view prefix = "quillow-sealed:1:";
constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Encodes three bytes at a time into up to four characters, without padding: a last group of one
// byte gives 1*4/3+1 = 2 characters, and two bytes give 2*4/3+1 = 3.
std::string base64url(const unsigned char* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        std::uint32_t v = data[i] << 16;
        if (i + 1 < size)
            v |= data[i + 1] << 8;
        if (i + 2 < size)
            v |= data[i + 2];
        std::size_t chars = std::min<std::size_t>(4, (size - i) * 4 / 3 + 1);
        for (std::size_t k = 0; k < chars; ++k)
            out += alphabet[(v >> (18 - 6 * k)) & 63];
    }
    return out;
}

std::optional<std::vector<unsigned char>> from_base64url(std::string_view text) {
    // Encoded lengths are 4k, 4k+2 or 4k+3, so 4k+1 leaves a last group of under 8 bits that no
    // encoding produces.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::vector<unsigned char> out;
    std::uint32_t v = 0;
    int bits = 0;
    for (char c : text) {
        auto at = alphabet.find(c);
        if (at == std::string_view::npos)
            return std::nullopt;
        v = (v << 6) | static_cast<std::uint32_t>(at);
        bits += 6;
        // Each full byte is taken from the top of the bits gathered so far; fewer than 8 bits left
        // at the end are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(v >> bits));
        }
    }
    return out;
}

// Frees what DPAPI hands out.
struct LocalBlob {
    DATA_BLOB blob{};
    ~LocalBlob() {
        if (blob.pbData != nullptr)
            ::LocalFree(blob.pbData);
    }
};

} // namespace

bool is_protected_text(std::string_view stored) {
    return stored.starts_with(prefix);
}

std::expected<std::string, ProtectError> protect_text(std::string_view plain) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    LocalBlob out;
    // Bound to the user's key; never a prompt, the program has no console.
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob))
        return std::unexpected(ProtectError{last_os_error_text()});
    return std::string(prefix) + base64url(out.blob.pbData, out.blob.cbData);
}

std::expected<std::string, std::string> unprotect_text(std::string_view stored) {
    if (!is_protected_text(stored))
        return std::string(stored);
    auto sealed = from_base64url(stored.substr(prefix.size()));
    if (!sealed || sealed->empty())
        return std::string(stored);
    DATA_BLOB in{static_cast<DWORD>(sealed->size()), sealed->data()};
    LocalBlob out;
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out.blob))
        return std::string(stored);
    // The DPAPI buffer is wiped once it has been copied, so the plain text does not stay behind in
    // freed memory.
    std::string plain(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
    ::SecureZeroMemory(out.blob.pbData, out.blob.cbData);
    if (!is_valid_utf8(plain))
        return std::string(stored);
    return plain;
}

} // namespace quillow::platform
