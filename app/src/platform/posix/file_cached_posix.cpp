#include "platform/file.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "platform/posix/stat_posix.hpp"
#include "platform/slow_storage.hpp"

namespace quillow::platform {

namespace {

#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_CACHED)
// An open that fails with EAGAIN instead of reading any step of the path
// from storage, and with ELOOP instead of following a link.
// `extra`: further RESOLVE_ flags.
int open_cached(const char* path, int flags, std::uint64_t extra = 0) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_CACHED | RESOLVE_NO_SYMLINKS | extra;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

// A file system on a block device of its own. The others (network folders,
// user-space and in-memory ones) share anonymous device numbers, and for the
// first two even an open is a question to a server that may not answer.
bool on_disk(dev_t dev) {
    return major(dev) != 0;
}

// The device of the root folder's file system when that is on a disk,
// judged once: an absolute path that crosses no mount point lies on it.
std::optional<dev_t> root_disk() {
    static const std::optional<dev_t> dev = []() -> std::optional<dev_t> {
        struct stat st {};
        if (::stat("/", &st) != 0 || !on_disk(st.st_dev))
            return std::nullopt;
        return st.st_dev;
    }();
    return dev;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};
#endif

#ifdef __linux__
// The page-cache query of Linux 6.5 and later, which no C library wraps yet:
// its number is the same on every architecture of the unified table.
#if !defined(SYS_cachestat) && (defined(__x86_64__) || defined(__aarch64__))
#define SYS_cachestat 451
#endif
struct CachestatRange {
    std::uint64_t off;
    std::uint64_t len;
};
struct Cachestat {
    std::uint64_t nr_cache;
    std::uint64_t nr_dirty;
    std::uint64_t nr_writeback;
    std::uint64_t nr_evicted;
    std::uint64_t nr_recently_evicted;
};
#endif

} // namespace

// A path-only handle on a disk's own file system, taken over: a folder as
// it is (it is listed by name), a regular file opened for reading through
// it, anything else left to the blocking pool, which refuses it.
std::optional<std::shared_ptr<File>> File::judged_on_disk(NativeHandle handle) {
    auto file = adopt(handle, false);
    if (!file || (!(*file)->metadata_.is_file && !(*file)->metadata_.is_dir))
        return std::nullopt;
    (*file)->disk_ = true;
    if ((*file)->metadata_.is_dir)
        return std::move(*file);
    auto readable = for_reading(std::move(*file));
    if (!readable)
        return std::nullopt;
    return std::move(*readable);
}

std::optional<std::shared_ptr<File>> File::open_if_cached(const std::filesystem::path& path) {
#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_CACHED)
    if (holds_nul(path) || platform::on_slow_storage(path.c_str()))
        return std::nullopt;
    // The common case: a path that stays on the root folder's own disk
    // needs no look at its device first.
    if (auto root = root_disk(); root && path.is_absolute()) {
        int fd = open_cached(path.c_str(), O_PATH, RESOLVE_NO_XDEV);
        if (fd >= 0)
            return judged_on_disk(NativeHandle{fd});
        // Not cached, a link, missing: the judged way below fails alike.
        if (errno != EXDEV)
            return std::nullopt;
    }
    // A path-only handle runs none of the file system's own open code, so
    // the device can be judged before anything asks the file system itself.
    Fd probe{open_cached(path.c_str(), O_PATH)};
    if (probe.fd < 0)
        return std::nullopt;
    struct statx where {};
    if (::statx(probe.fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &where) !=
        0)
        return std::nullopt;
    if (!on_disk(makedev(where.stx_dev_major, where.stx_dev_minor)))
        return std::nullopt;
    return judged_on_disk(NativeHandle{std::exchange(probe.fd, -1)});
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
        ssize_t n = ::preadv2(fd_of(handle_), &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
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

bool File::in_memory(std::uint64_t offset, std::uint64_t len) const {
#if defined(__linux__) && defined(SYS_cachestat)
    if (!disk_ || slow_)
        return false;
    if (len == 0)
        return true;
    long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return false;
    auto p = static_cast<std::uint64_t>(page);
    std::uint64_t first = offset / p;
    std::uint64_t pages = (offset + len + p - 1) / p - first;
    // The query counts whole pages, so it is asked for the pages the range touches.
    CachestatRange range{first * p, pages * p};
    Cachestat stat{};
    if (::syscall(SYS_cachestat, fd_of(handle_), &range, &stat, 0) != 0)
        return false;
    return stat.nr_cache >= pages;
#else
    (void)offset;
    (void)len;
    return false;
#endif
}

} // namespace quillow::platform
