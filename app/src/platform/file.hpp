#pragma once
// A file opened for reading. read_at is positional, so one open file may be
// read by several readers. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillow::platform {

class Folder;

class File {
public:
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Errors are os_error_text().
    static std::expected<std::shared_ptr<File>, std::string>
    open(const std::filesystem::path& path);
    std::expected<std::uint64_t, std::string> size() const;
    // Reads up to len bytes at offset; 0 at the end of the file.
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, char* buf,
                                                    std::size_t len) const;
    // As open, when the system can do it at once from what it already holds:
    // every step of the path looked up before, on a disk's own file system
    // (never a network or user-space one, whose opens wait on a server), and
    // no step a link, so that `path` is the opened object's final path.
    // Absent whenever it cannot tell, would have to wait, meets a link or the
    // open fails: the caller opens on the blocking pool then, which gives the
    // error.
    static std::optional<std::shared_ptr<File>> open_if_cached(const std::filesystem::path& path);
    // As read_at, but only what the system has in memory: absent when the
    // first bytes would have to be read from storage. May read fewer bytes
    // than asked even before the end.
    std::optional<std::size_t> read_at_if_cached(std::uint64_t offset, char* buf,
                                                 std::size_t len) const;
    // True when the system says that every byte of the range is in memory,
    // on a disk's own file system (a file that open_if_cached opened), so
    // that sending it reads nothing from storage. False when it cannot tell.
    bool in_memory(std::uint64_t offset, std::uint64_t len) const;
    // The system handle (a file descriptor here), for zero-copy sending.
    int native_handle() const { return fd_; }
    // Opened below the folder that the slow-storage test hook slows down.
    bool on_slow_storage() const { return slow_; }

private:
    friend class Folder;
    explicit File(int fd, bool slow = false) : fd_(fd), slow_(slow) {}
    int fd_;
    bool slow_;
    bool disk_ = false; // on a disk's own file system, as open_if_cached found
};

} // namespace quillow::platform
