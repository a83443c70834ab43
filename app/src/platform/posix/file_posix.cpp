#include "platform/file.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.hpp"
#include "platform/posix/stat_posix.hpp"

namespace quillow::platform {

std::optional<std::filesystem::path> fd_final_path(int fd) {
    char buf[PATH_MAX + 1];
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(proc, buf, PATH_MAX);
    // A full buffer may be a cut-off path: refuse it rather than compare a prefix.
    if (n <= 0 || n >= PATH_MAX || buf[0] != '/')
        return std::nullopt;
    std::string out(buf, static_cast<std::size_t>(n));
    // A removed object reads back as "<path> (deleted)"; a name that really
    // ends so is still that very object.
    if (out.ends_with(" (deleted)")) {
        struct stat mine {
        }, named{};
        if (::fstat(fd, &mine) != 0 || ::stat(out.c_str(), &named) != 0 ||
            file_id_from_stat(mine) != file_id_from_stat(named))
            return std::nullopt;
    }
    return std::filesystem::path(std::move(out));
}

File::~File() {
    ::close(fd_of(handle_));
}

std::expected<std::shared_ptr<File>, std::string> File::adopt(NativeHandle handle, bool readable) {
    int fd = fd_of(handle);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        std::string error = last_os_error_text();
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    // One allocation for the file and its count: this runs for every request.
    struct Shared : File {
        Shared(NativeHandle handle, bool readable) : File(handle, readable) {}
    };
    std::shared_ptr<File> file = std::make_shared<Shared>(handle, readable);
    file->metadata_ = metadata_from_stat(st);
    file->id_ = file_id_from_stat(st);
    return file;
}

std::expected<NativeHandle, std::string>
File::system_open_to_check(const std::filesystem::path& path) {
    if (holds_nul(path))
        return std::unexpected(os_error_text(EINVAL));
    // A path-only descriptor: the object's own open code never runs.
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_os_error_text());
    return NativeHandle{fd};
}

std::expected<NativeHandle, std::string> File::system_reopen_for_reading() const {
    // The descriptor's entry in /proc leads to this very object, whatever
    // has been renamed or swapped on disk since it was opened.
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_of(handle_));
    int fd = ::open(proc, READ_FLAGS | (metadata_.is_dir ? O_DIRECTORY : 0));
    if (fd < 0)
        return std::unexpected(last_os_error_text());
    return NativeHandle{fd};
}

std::string File::not_a_file_error() {
    return os_error_text(EINVAL);
}

std::optional<std::filesystem::path> File::final_path() const {
    return fd_final_path(fd_of(handle_));
}

std::expected<std::uint64_t, std::string> File::size() const {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0)
        return std::unexpected(last_os_error_text());
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::size_t, std::string> File::read_at(std::uint64_t offset, char* buf,
                                                      std::size_t len) const {
    for (;;) {
        ssize_t n = ::pread(fd_of(handle_), buf, len, static_cast<off_t>(offset));
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return std::unexpected(last_os_error_text());
    }
}

} // namespace quillow::platform
