#include "platform/walk.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.hpp"
#include "platform/posix/stat_posix.hpp"

namespace quillow::platform {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The final path of an open descriptor, as canonical_path reports it.
// `opened` is the whole path that was opened, or null when it was opened by a
// relative name (the caller then asks canonical_path itself).
std::optional<std::filesystem::path> fd_path(int fd, const char* opened) {
    char buf[PATH_MAX + 1];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(proc.c_str(), buf, PATH_MAX);
    if (n <= 0 || n >= PATH_MAX || buf[0] != '/')
        return std::nullopt;
    std::string out(buf, static_cast<std::size_t>(n));
    // A name that really ends in " (deleted)" is told apart by the slower query.
    if (out.ends_with(" (deleted)"))
        return opened ? canonical_path(opened) : std::nullopt;
    return std::filesystem::path(std::move(out));
}

// Lists an open directory descriptor, which it takes over.
void list_fd(int fd, const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f) {
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        ::close(fd);
        return;
    }
    for (;;) {
        errno = 0;
        const struct dirent* e = ::readdir(d.get());
        if (!e)
            break;
        std::string_view name(e->d_name);
        if (name == "." || name == "..")
            continue;
        std::optional<OwnAttributes> own;
        // The listing's type is the entry's own (links not followed); no hidden
        // or system attributes exist here.
        if (e->d_type != DT_UNKNOWN)
            own = OwnAttributes{e->d_type == DT_LNK, false};
        if (!f(name, own))
            break;
    }
}

// Opens `name` below `dir` (AT_FDCWD: a path) for reading and closes it again.
std::optional<Probe> probe_at(int dir, const char* name, const char* whole_path) {
    // O_NONBLOCK: a named pipe must not stall the walk until someone writes to it.
    int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0) {
        if (::fstatat(dir, name, &st, 0) != 0)
            return std::nullopt;
        return Probe{metadata_from_stat(st), false, std::nullopt};
    }
    Probe p;
    p.readable = true;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        if (::fstatat(dir, name, &st, 0) != 0)
            return std::nullopt;
        p.metadata = metadata_from_stat(st);
        return p;
    }
    p.metadata = metadata_from_stat(st);
    if (p.metadata.is_dir)
        p.canonical = fd_path(fd, whole_path);
    ::close(fd);
    return p;
}

} // namespace

bool for_each_dir_entry(
    const char* dir, const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f) {
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    list_fd(fd, f);
    return true;
}

std::optional<Probe> probe_for_reading(const char* path) {
    return probe_at(AT_FDCWD, path, path);
}

std::optional<Folder> Folder::open(const char* path) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    return Folder(NativeHandle{fd}, {});
}

Folder::~Folder() {
    if (handle_ != closed)
        ::close(static_cast<int>(handle_));
}

void Folder::for_each_entry(
    const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f) {
    // The listing reads through a descriptor of its own, so that ours stays for the probes.
    int fd = ::openat(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        list_fd(fd, f);
}

std::optional<OwnAttributes> Folder::own_attributes(std::string_view name) const {
    std::string n(name);
    struct stat st {};
    if (::fstatat(static_cast<int>(handle_), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return OwnAttributes{S_ISLNK(st.st_mode), false};
}

std::expected<std::shared_ptr<File>, std::string> Folder::open_file(std::string_view name) const {
    std::string n(name);
    int fd = ::openat(static_cast<int>(handle_), n.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(last_os_error_text());
    return std::shared_ptr<File>(new File(NativeHandle{fd}));
}

std::optional<Probe> Folder::probe(std::string_view name) const {
    std::string n(name);
    return probe_at(static_cast<int>(handle_), n.c_str(), nullptr);
}

} // namespace quillow::platform
