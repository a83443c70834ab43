#pragma once
// Where the program keeps its files, and writing them so that only the user
// can read them. Implementations: posix/app_paths_posix.cpp.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillow::platform {

// The per-user application data folder joined with the application
// identifier. "unknown path" when the system cannot name the user's data
// folder. Creates nothing. Thread-safe (reads the environment).
std::expected<std::filesystem::path, std::string> app_data_dir();

// The folder that holds the running executable. Errors are os_error_text().
// Thread-safe.
std::expected<std::filesystem::path, std::string> executable_dir();

// Creates `dir` with every missing parent; the folders it creates are the
// user's alone (0700). An existing folder is fine and keeps its mode. Errors
// are os_error_text(). Thread-safe.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// Takes away what anyone but the user may do with `dir` and the regular files
// directly in it, where found looser: the folder becomes the user's alone
// (0700), and so does each file (0600). Links are not followed; what is no
// regular file is left as it is, and so is a file that cannot be changed.
// Errors (the folder cannot be made private) are os_error_text(). Thread-safe.
std::expected<void, std::string> make_dir_private(const std::filesystem::path& dir);

// Replaces the file at `path` with `bytes`, readable by the user alone
// (0600). The folder must exist. The new content appears whole or not at all:
// a failed write leaves the old file as it was. Errors are os_error_text().
// Thread-safe; concurrent writers of one path leave one of the contents.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

} // namespace quillow::platform
