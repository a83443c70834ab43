#include "platform/walk.hpp"

#include <cerrno>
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

// Lists an open directory descriptor, which it takes over.
void list_fd(int fd, const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The system's own records, read in batches. The first batch is small: a
    // size walk whose budget has run out needs one entry of each folder it
    // still opens, and a big read makes the file system gather (and hash)
    // hundreds of them.
    alignas(struct dirent64) char first[1024];
    std::unique_ptr<char[]> more;
    char* buf = first;
    std::size_t size = sizeof first;
    for (;;) {
        ssize_t n = ::getdents64(fd, buf, size);
        // An error ends the listing there, as for an unreadable entry.
        if (n <= 0)
            return;
        for (ssize_t pos = 0; pos < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + pos);
            pos += e->d_reclen;
            std::optional<OwnAttributes> own;
            // The listing's type is the entry's own (links not followed); no
            // hidden or system attributes exist here.
            if (e->d_type != DT_UNKNOWN)
                own = OwnAttributes{e->d_type == DT_LNK, false};
            if (!offer_listed_entry(e->d_name, own, f))
                return;
        }
        if (!more) {
            constexpr std::size_t BATCH = 32 * 1024;
            more = std::make_unique<char[]>(BATCH);
            buf = more.get();
            size = BATCH;
        }
    }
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

std::optional<Folder> Folder::open(const char* path) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    auto dir = File::adopt(NativeHandle{fd}, true);
    if (!dir)
        return std::nullopt;
    return Folder(std::move(*dir));
}

void Folder::for_each_entry(
    const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f) {
    // The listing reads through a descriptor of its own, so that ours stays for
    // the opens. "." of an open folder is that very folder.
    int fd = ::openat(fd_of(dir_->native_handle()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        list_fd(fd, f);
}

std::optional<OwnAttributes> Folder::own_attributes(std::string_view name) const {
    auto st = stat_entry(name);
    if (!st)
        return std::nullopt;
    return OwnAttributes{st->is_link, false};
}

std::optional<EntryStat> Folder::stat_entry(std::string_view name) const {
    std::string n(name);
    struct stat st {};
    if (::fstatat(fd_of(dir_->native_handle()), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return EntryStat{S_ISLNK(st.st_mode), metadata_from_stat(st), file_id_from_stat(st)};
}

std::expected<std::shared_ptr<File>, std::string> Folder::open_entry(std::string_view name,
                                                                     bool follow_links) const {
    std::string n(name);
    const int nofollow = follow_links ? 0 : O_NOFOLLOW;
    // Path-only, so that a pipe or a device is looked at without being opened.
    int fd = ::openat(fd_of(dir_->native_handle()), n.c_str(), O_PATH | O_CLOEXEC | nofollow);
    if (fd < 0)
        return std::unexpected(last_os_error_text());
    auto file = File::adopt(NativeHandle{fd}, false);
    // A path-only O_NOFOLLOW open gives the link itself instead of refusing it.
    if (file && !follow_links) {
        struct stat st {};
        if (::fstat(fd_of((*file)->native_handle()), &st) != 0 || S_ISLNK(st.st_mode))
            return std::unexpected(os_error_text(ELOOP));
    }
    return file;
}

std::expected<std::shared_ptr<File>, std::string> Folder::open_file(std::string_view name) const {
    auto checked = open_entry(name, true);
    if (!checked)
        return checked;
    return File::for_reading(std::move(*checked));
}

} // namespace quillow::platform
