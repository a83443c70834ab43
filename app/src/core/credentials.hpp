#pragma once
// The saved sign-in: "auth.json" in the application data folder, the token
// sealed with the user's data protection.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/dispatcher.hpp"

namespace quillow {

class App;

struct SavedAuth {
    std::string domain;
    std::string authtoken;
};

// The path of "auth.json" in the application data folder; "unknown path" when
// the system cannot name that folder. Creates nothing. Thread-safe.
std::expected<std::filesystem::path, std::string> auth_file_path();

// Compact JSON {"domain":…,"authtoken":…}, both texts written as given.
std::string serialize_saved_auth(const SavedAuth& auth);

// Reads the JSON text of "auth.json" (already checked to be UTF-8). Errors are
// the reader's description followed by " at line L column C" where it stopped.
std::expected<SavedAuth, std::string> parse_saved_auth(std::string_view text);

// The three commands. Main thread (they share the file without a lock of their
// own). null on success; load answers the saved object or null when none.
CommandResult save_authtoken(App& app, const std::string& domain, const std::string& authtoken);
CommandResult load_authtoken(App& app);
CommandResult clear_authtoken(App& app);

} // namespace quillow
