#include "platform/app_paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.hpp"

namespace quillow::platform {

namespace {

constexpr const char* app_id = "ru.ostrelwerk.quillow";

// XDG base directories: an unset, empty or relative value counts as unset.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_os_error_text());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() {
    if (auto data = absolute_env("XDG_DATA_HOME"))
        return *data / app_id;
    if (auto home = absolute_env("HOME"))
        return *home / ".local" / "share" / app_id;
    return std::unexpected("unknown path");
}

std::expected<std::filesystem::path, std::string> executable_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0)
        return std::unexpected(last_os_error_text());
    if (static_cast<std::size_t>(n) == sizeof buf)
        return std::unexpected(os_error_text(ENAMETOOLONG));
    return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))).parent_path();
}

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir) {
    // Parents first; each mkdir that succeeds makes a folder only the user
    // can enter. Another process creating one at the same time is fine.
    std::filesystem::path current;
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        // A component we may not create can still exist (a mount point,
        // a parent we cannot write to): only its absence is an error.
        int err = errno;
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return std::unexpected(os_error_text(err));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return std::unexpected(last_os_error_text());
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(os_error_text(ENOTDIR));
    return {};
}

std::expected<void, std::string> make_dir_private(const std::filesystem::path& dir) {
    // Anything beyond the owner's bits (group, others, sticky, set-id) is looser.
    constexpr mode_t looser = 07077;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_os_error_text());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || ((st.st_mode & looser) != 0 && ::fchmod(fd, 0700) != 0)) {
        int err = errno;
        ::close(fd);
        return std::unexpected(os_error_text(err));
    }
    DIR* listing = ::fdopendir(fd); // takes fd over
    if (listing == nullptr) {
        int err = errno;
        ::close(fd);
        return std::unexpected(os_error_text(err));
    }
    while (dirent* entry = ::readdir(listing)) {
        struct stat own {};
        if (::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(own.st_mode) ||
            (own.st_mode & looser) == 0)
            continue;
        // Changed through a handle of the file itself, so that an entry
        // swapped for a link meanwhile changes nothing elsewhere.
        int file =
            ::openat(fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (file < 0)
            continue;
        struct stat opened {};
        if (::fstat(file, &opened) == 0 && S_ISREG(opened.st_mode))
            (void)::fchmod(file, 0600);
        ::close(file);
    }
    ::closedir(listing);
    return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
    // A temporary file beside the target, renamed over it once complete:
    // a reader sees the old or the new content, never a torn one.
    // Appended rather than prepended: g++ 12 at -O2 sees a false overlap in
    // `"." + std::string&&` (-Wrestrict).
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    std::string tmp = (path.parent_path() / name).string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC); // mode 0600
    if (fd < 0)
        return std::unexpected(last_os_error_text());
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        if (fd >= 0)
            ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(text));
    };
    if (::fchmod(fd, 0600) != 0)
        return fail(last_os_error_text());
    if (auto written = write_all(fd, bytes); !written)
        return fail(written.error());
    // Without the flush a crash soon after the rename can leave an empty file.
    if (::fsync(fd) != 0)
        return fail(last_os_error_text());
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        return fail(last_os_error_text());
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail(last_os_error_text());
    return {};
}

} // namespace quillow::platform
