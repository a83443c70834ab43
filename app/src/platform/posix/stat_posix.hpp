#pragma once
// Shared by the posix implementations only.
#include <sys/stat.h>

#include "platform/fs.hpp"

namespace quillow::platform {

inline Metadata metadata_from_stat(const struct stat& st) {
    Metadata m;
    m.is_dir = S_ISDIR(st.st_mode);
    m.is_file = S_ISREG(st.st_mode);
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return m;
}

} // namespace quillow::platform
