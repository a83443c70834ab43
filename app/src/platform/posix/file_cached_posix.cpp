#include "platform/file.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "platform/posix/stat_posix.hpp"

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

// File systems of a disk of the machine's own, by the type name that the
// mount table gives. Everything else may wait: a network folder's open and
// read are questions to a server, a user-space (FUSE) one's, fuseblk
// included (ntfs-3g, exfat drives), are round trips to its daemon, and
// anything unknown is taken as such.
bool disk_type(std::string_view type) {
    static constexpr std::string_view kDisk[] = {
        "ext2",    "ext3",  "ext4",     "xfs",      "btrfs",   "f2fs",   "vfat",     "msdos",
        "exfat",   "ntfs3", "jfs",      "hfs",      "hfsplus", "nilfs2", "bcachefs", "udf",
        "iso9660", "erofs", "squashfs", "reiserfs", "zfs",     "minix"};
    for (std::string_view t : kDisk)
        if (type == t)
            return true;
    return false;
}

// Which mounts hold a disk's own file system, by mount id, from
// /proc/self/mountinfo: the type could be asked of statfs, but on a FUSE or
// network mount statfs is itself a question to its server. The table is read
// again whenever the system says that it has changed, so a mount id that was
// given to a new mount is judged afresh; a mount id read from an open
// handle stays that mount's while the handle is open.
class DiskMounts {
public:
    // Absent when the table cannot be read: nothing counts as a disk then.
    std::optional<bool> is_disk(std::uint64_t mount_id) {
        std::lock_guard lock(mutex_);
        if (fd_ < 0)
            return std::nullopt;
        pollfd p{fd_, POLLPRI, 0};
        // The poll itself takes the change in, so the table read after it
        // is at least as new as what it reported.
        if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLERR | POLLPRI)) || !read_) {
            if (!reread())
                return std::nullopt;
        }
        auto it = disk_.find(mount_id);
        if (it == disk_.end())
            return std::nullopt;
        return it->second;
    }

private:
    bool reread() {
        read_ = false;
        disk_.clear();
        std::string table;
        char buf[16384];
        for (off_t at = 0;;) {
            ssize_t n = ::pread(fd_, buf, sizeof buf, at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;
            table.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        // "<id> <parent> <major:minor> <root> <mount point> <options> [optional
        // fields] - <type> <source> <super options>": paths have their blanks
        // escaped, so the fields split at blanks.
        std::string_view rest(table);
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            std::uint64_t id = 0;
            auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
            std::size_t dash = line.find(" - ");
            if (ec != std::errc{} || dash == std::string_view::npos)
                continue;
            std::string_view type = line.substr(dash + 3);
            type = type.substr(0, type.find(' '));
            disk_[id] = disk_type(type);
        }
        read_ = true;
        return true;
    }

    std::mutex mutex_;
    int fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    bool read_ = false;
    std::unordered_map<std::uint64_t, bool> disk_;
};

DiskMounts& disk_mounts() {
    // The process's one mount table; never closed, as it serves to the end.
    static DiskMounts* mounts = new DiskMounts;
    return *mounts;
}

// The mount of an open handle, read without asking its file system to
// refresh anything (AT_STATX_DONT_SYNC), and whether it is a disk's own.
struct Judged {
    struct statx st {};
    bool disk = false;
};
std::optional<Judged> judge(int fd) {
    Judged j;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO | STATX_MNT_ID,
                &j.st) != 0 ||
        !(j.st.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    j.disk = disk_mounts().is_disk(j.st.stx_mnt_id).value_or(false);
    return j;
}

// Whether the root folder's file system is a disk's own, judged once: an
// absolute path that crosses no mount point lies on it.
bool root_on_disk() {
    static const bool disk = [] {
        int fd = ::open("/", O_PATH | O_CLOEXEC);
        if (fd < 0)
            return false;
        auto j = judge(fd);
        ::close(fd);
        return j && j->disk;
    }();
    return disk;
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
    if (holds_nul(path))
        return std::nullopt;
    // The common case: a path that stays on the root folder's own disk
    // needs no look at its mount first.
    if (root_on_disk() && path.is_absolute()) {
        int fd = open_cached(path.c_str(), O_PATH, RESOLVE_NO_XDEV);
        if (fd >= 0)
            return judged_on_disk(NativeHandle{fd});
        // Across a mount point the system answers EAGAIN as it does for a
        // step not cached (EXDEV only where it can tell): both take the
        // judged way below, which fails at once in the second case. Not
        // cached, a link, missing: the judged way fails alike.
        if (errno != EXDEV && errno != EAGAIN)
            return std::nullopt;
    }
    // A path-only handle runs none of the file system's own open code, so
    // its mount can be judged before anything asks the file system itself.
    Fd probe{open_cached(path.c_str(), O_PATH)};
    if (probe.fd < 0)
        return std::nullopt;
    auto where = judge(probe.fd);
    if (!where || !where->disk)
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
    if (!disk_)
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
