#include "platform/fs.hpp"

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.hpp"
#include "platform/posix/stat_posix.hpp"

namespace quillow::platform {

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    // Open first, then ask for the opened object's path, as the final-path query does.
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[PATH_MAX + 1];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(proc.c_str(), buf, PATH_MAX);
    ::close(fd);
    // A full buffer may be a cut-off path: refuse it rather than compare a prefix.
    if (n <= 0 || n >= PATH_MAX || buf[0] != '/')
        return std::nullopt;
    std::string out(buf, static_cast<std::size_t>(n));
    // A removed entry reads back as "<path> (deleted)".
    if (out.ends_with(" (deleted)")) {
        struct stat st {};
        if (::stat(out.c_str(), &st) != 0)
            return std::nullopt;
    }
    return std::filesystem::path(std::move(out));
}

std::optional<OwnAttributes> own_attributes(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return OwnAttributes{S_ISLNK(st.st_mode), false};
}

std::expected<Metadata, std::string> metadata(const std::filesystem::path& path) {
    struct stat st {};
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
