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

namespace quillow::platform {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

Metadata from_stat(const struct stat& st) {
    Metadata m;
    m.is_dir = S_ISDIR(st.st_mode);
    m.is_file = S_ISREG(st.st_mode);
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return m;
}

// The final path of an open descriptor, as canonical_path reports it.
std::optional<std::filesystem::path> fd_path(int fd, const char* opened) {
    char buf[PATH_MAX + 1];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(proc.c_str(), buf, PATH_MAX);
    if (n <= 0 || n >= PATH_MAX || buf[0] != '/') return std::nullopt;
    std::string out(buf, static_cast<std::size_t>(n));
    // A name that really ends in " (deleted)" is told apart by the slower query.
    if (out.ends_with(" (deleted)")) return canonical_path(opened);
    return std::filesystem::path(std::move(out));
}

} // namespace

bool for_each_dir_entry(const char* dir,
                        const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir));
    if (!d) return false;
    for (;;) {
        errno = 0;
        const struct dirent* e = ::readdir(d.get());
        if (!e) break;
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        std::optional<OwnAttributes> own;
        // The listing's type is the entry's own (links not followed); no hidden
        // or system attributes exist here.
        if (e->d_type != DT_UNKNOWN) own = OwnAttributes{e->d_type == DT_LNK, false};
        if (!f(name, own)) break;
    }
    return true;
}

std::optional<Probe> probe_for_reading(const char* path) {
    // O_NONBLOCK: a named pipe must not stall the walk until someone writes to it.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0) {
        if (::stat(path, &st) != 0) return std::nullopt;
        return Probe{from_stat(st), false, std::nullopt};
    }
    Probe p;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        auto md = metadata(path);
        if (!md) return std::nullopt;
        p.metadata = *md;
        p.readable = true;
        return p;
    }
    p.metadata = from_stat(st);
    p.readable = true;
    if (p.metadata.is_dir) p.canonical = fd_path(fd, path);
    ::close(fd);
    return p;
}

} // namespace quillow::platform
