#include "platform/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.hpp"

namespace quillow::platform {

namespace {
int fd_of(NativeHandle handle) {
    return static_cast<int>(handle);
}
} // namespace

File::~File() {
    ::close(fd_of(handle_));
}

std::expected<std::shared_ptr<File>, std::string> File::open(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a named pipe must not wait for a writer. It changes
    // nothing for regular files.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(last_os_error_text());
    return std::shared_ptr<File>(new File(NativeHandle{fd}));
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
