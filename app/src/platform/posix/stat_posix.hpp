#pragma once
// Shared by the posix implementations only.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "platform/fs.hpp"
#include "platform/native_handle.hpp"

namespace quillow::platform {

inline int fd_of(NativeHandle handle) {
    return static_cast<int>(handle);
}

// Opens for reading. O_NONBLOCK: opening a named pipe must not wait for a
// writer; it changes nothing for regular files. O_NOCTTY: a terminal never
// becomes ours.
inline constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

inline Metadata metadata_from_stat(const struct stat& st) {
    Metadata m;
    m.is_dir = S_ISDIR(st.st_mode);
    m.is_file = S_ISREG(st.st_mode);
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return m;
}

inline FileId file_id_from_stat(const struct stat& st) {
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The system calls take C strings: a NUL inside would cut the path short.
inline bool holds_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

// The path the system reports for an open descriptor now (/proc/self/fd).
// Absent when the object has been removed, or the path is cut off or not
// absolute (outside our view of the tree).
std::optional<std::filesystem::path> fd_final_path(int fd);

} // namespace quillow::platform
