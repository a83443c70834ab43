#pragma once
// The user's own protection of a secret text (the saved token), so that the
// file that holds it does not carry it in the clear. Implementations:
// posix/data_protection_posix.cpp (a per-user key kept in the Secret Service).
#include <expected>
#include <string>
#include <string_view>

namespace quillow::platform {

// Why protect_text could not seal.
struct ProtectError {
    std::string message;
    // The system has no key store at all (Linux: no session bus, or nobody
    // provides the Secret Service on it), as opposed to one that is there
    // and refuses, such as a keyring that stays locked.
    bool no_store = false;
};

// Seals `plain` with the user's key (made and stored on first use) and
// returns the protected form, a prefixed ASCII text. Fails with the key
// store's error text when it cannot be reached, is locked or has no place for
// a key; it never replaces a key it cannot read. Blocks for the store's
// answer (bounded by a timeout), and, when the keyring is locked, for the
// user's answer to the store's unlock prompt (without a limit): never call
// it on the window's thread. Any thread; one call at a time is enough.
std::expected<std::string, ProtectError> protect_text(std::string_view plain);

// The inverse of protect_text. A text that is not in the protected form, or
// that no key of the user opens, is returned unchanged (it is taken as the
// secret in the clear). Fails with the key store's error text when a
// protected text comes in and the store cannot be reached or is locked, so
// that nobody takes a sealed text for the secret. Contacts the store only for
// a protected text. Same threading as protect_text.
std::expected<std::string, std::string> unprotect_text(std::string_view stored);

// True when `stored` carries the prefix of the protected form. Pure.
bool is_protected_text(std::string_view stored);

} // namespace quillow::platform
