/*
 * Fills a buffer with random bytes from the system's preferred generator, in pieces of at most
 * 2^30 bytes so that each length fits a ULONG. If any piece fails, the whole buffer is filled
 * again from its start through SystemFunction036. Only when that fails too is an error returned,
 * built from the failing status.
 */
#include "platform/random.hpp"

#include <windows.h>

#include <bcrypt.h>
#include <ntsecapi.h>

#include <algorithm>

namespace quillow::platform {

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
    constexpr std::size_t CHUNK = 1u << 30;
    NTSTATUS status = 0;
    for (std::size_t done = 0; done < out.size();) {
        ULONG n = static_cast<ULONG>(std::min(CHUNK, out.size() - done));
        status = ::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // Both top bits set: an error status.
        if ((static_cast<ULONG>(status) & 0xC0000000u) == 0xC0000000u)
            break;
        done += n;
        // Reset so that a warning status on the last piece still passes the check below.
        status = 0;
    }
    if (status == 0)
        return {};
    bool filled = true;
    for (std::size_t done = 0; done < out.size() && filled;) {
        ULONG n = static_cast<ULONG>(std::min(CHUNK, out.size() - done));
        filled = ::SystemFunction036(out.data() + done, n) != FALSE;
        done += n;
    }
    if (filled)
        return {};
    return std::unexpected("OS Error: " + std::to_string(static_cast<ULONG>(status) & 0x7FFFFFFFu));
}

} // namespace quillow::platform
