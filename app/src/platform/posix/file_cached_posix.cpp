#include "platform/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "platform/slow_storage.hpp"

namespace quillow::platform {

namespace {

#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_CACHED)
// An open that fails with EAGAIN instead of reading any step of the path from storage.
int open_cached(const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_CACHED;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

// A file system on a block device of its own. The others (network folders,
// user-space and in-memory ones) share anonymous device numbers, and for the
// first two even an open is a question to a server that may not answer.
bool on_disk(dev_t dev) {
    return major(dev) != 0;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};
#endif

} // namespace

std::optional<std::shared_ptr<File>> File::open_if_cached(const std::filesystem::path& path) {
#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_CACHED)
    if (platform::on_slow_storage(path.c_str()))
        return std::nullopt;
    // A path-only handle runs none of the file system's own open code, so
    // the device can be judged before anything asks the file system itself.
    Fd probe{open_cached(path.c_str(), O_PATH)};
    if (probe.fd < 0)
        return std::nullopt;
    struct statx where {};
    if (::statx(probe.fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &where) !=
        0)
        return std::nullopt;
    if (!S_ISREG(where.stx_mode) && !S_ISDIR(where.stx_mode))
        return std::nullopt;
    if (!on_disk(makedev(where.stx_dev_major, where.stx_dev_minor)))
        return std::nullopt;
    // The same flags as open; the name may have been moved meanwhile, so the
    // object opened must be the one judged.
    Fd fd{open_cached(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY)};
    if (fd.fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || st.st_ino != where.stx_ino ||
        st.st_dev != makedev(where.stx_dev_major, where.stx_dev_minor))
        return std::nullopt;
    std::shared_ptr<File> file(new File(fd.fd));
    fd.fd = -1;
    return file;
#else
    (void)path;
    return std::nullopt;
#endif
}

std::optional<std::size_t> File::read_at_if_cached(std::uint64_t offset, char* buf,
                                                   std::size_t len) const {
#if defined(__linux__) && defined(RWF_NOWAIT)
    if (slow_)
        return std::nullopt;
    iovec iov{buf, len};
    for (;;) {
        ssize_t n = ::preadv2(fd_, &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        // EAGAIN: not in memory; EOPNOTSUPP: the file system cannot tell.
        if (errno != EINTR)
            return std::nullopt;
    }
#else
    (void)offset;
    (void)buf;
    (void)len;
    return std::nullopt;
#endif
}

} // namespace quillow::platform
