#pragma once
// File-system queries that differ between systems. Thread-safe; no state.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quillow::platform {

// The final path the system reports for the opened path, links and
// junctions followed. Absent on any failure.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// What identifies one file-system object while it exists (device and inode
// here), whatever its names.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// True where entries carry hidden or system attributes besides their names;
// where they do not, own_attributes never reports one.
bool has_hidden_attributes();

// True where the system forbids the Windows name rules in a path segment
// (":", "\", a trailing dot or space, device names such as "con").
bool forbids_windows_names();

// An entry's own metadata, links not followed.
struct OwnAttributes {
    bool is_link = false;          // a name-surrogate reparse point (a symbolic link here)
    bool hidden_or_system = false; // always false where the system has no such attributes
};
std::optional<OwnAttributes> own_attributes(const std::filesystem::path& path);

// Metadata following links: a link to a folder is a folder.
struct Metadata {
    bool is_dir = false;
    bool is_file = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0; // seconds since 1970, UTC
};
// A path that holds a NUL is refused (it would name something else).
std::expected<Metadata, std::string> metadata(const std::filesystem::path& path);

// Removes the file (a link itself, not what it leads to). Errors are
// os_error_text().
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

} // namespace quillow::platform
