/*
 * Path-based file system queries on POSIX. canonical_path opens a path-only descriptor and reads
 * back the opened object's own path. own_attributes and metadata come from lstat and stat.
 * remove_file unlinks. The hidden-attribute and Windows-name checks always answer false here.
 * canonical_path, own_attributes and metadata refuse a path holding a NUL before any system call.
 */
#include "platform/fs.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.hpp"
#include "platform/posix/stat_posix.hpp"

namespace quillow::platform {

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    if (holds_nul(path)) {
        // The optional carries no error text, so errno tells the caller why.
        errno = EINVAL;
        return std::nullopt;
    }
    // Open first, then ask for the opened object's path, as the final-path query does.
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    auto out = fd_final_path(fd);
    ::close(fd);
    return out;
}

bool has_hidden_attributes() {
    return false;
}

bool forbids_windows_names() {
    return false;
}

std::optional<OwnAttributes> own_attributes(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow a final link, so a link reports itself rather than its target.
    if (holds_nul(path) || ::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return OwnAttributes{S_ISLNK(st.st_mode), false};
}

std::expected<Metadata, std::string> metadata(const std::filesystem::path& path) {
    if (holds_nul(path))
        return std::unexpected(os_error_text(EINVAL));
    struct stat st {};
    // stat follows links, so this describes the target, unlike own_attributes.
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(last_os_error_text());
    return metadata_from_stat(st);
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0)
        return std::unexpected(last_os_error_text());
    return {};
}

} // namespace quillow::platform
