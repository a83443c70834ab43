#pragma once
// A file (or folder) opened once: its metadata and identity are read from the
// open handle, and its final path is asked of the handle, so that a check made
// on it and the reads that follow are about the same object, whatever is
// renamed on disk meanwhile. read_at is positional, so one open file may be
// read by several readers. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/fs.hpp"
#include "platform/native_handle.hpp"

namespace quillow::platform {

class Folder;

class File {
public:
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens for reading, links followed, without waiting on a pipe. Errors
    // are os_error_text().
    static std::expected<std::shared_ptr<File>, std::string>
    open(const std::filesystem::path& path);
    // As open, but a file or folder that cannot be read (access denied, a
    // socket) is still opened without access (readable() false), so that it
    // can be checked and its metadata read.
    static std::expected<std::shared_ptr<File>, std::string>
    open_to_check(const std::filesystem::path& path);

    bool readable() const { return readable_; }
    // Read from the handle when it was opened.
    const Metadata& metadata() const { return metadata_; }
    FileId id() const { return id_; }
    // The path the system reports for the open object now; absent when it has
    // been removed or the system cannot tell.
    std::optional<std::filesystem::path> final_path() const;

    // The size now (a file may grow while it is open).
    std::expected<std::uint64_t, std::string> size() const;
    // Reads up to len bytes at offset; 0 at the end of the file.
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, char* buf,
                                                    std::size_t len) const;
    // As open, when the system can do it at once from what it already holds:
    // every step of the path looked up before, the object on a disk's own
    // file system (judged by the mount's type, never a network or user-space
    // one such as FUSE, whose opens wait on a server or daemon), and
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
    // The system handle, for zero-copy sending.
    NativeHandle native_handle() const { return handle_; }

private:
    friend class Folder;
    // open, and with `or_unreadable` open_to_check.
    static std::expected<std::shared_ptr<File>, std::string>
    open_readable(const std::filesystem::path& path, bool or_unreadable);
    // Takes the handle over; reads its metadata. Closes it on failure.
    static std::expected<std::shared_ptr<File>, std::string> adopt(NativeHandle handle,
                                                                   bool readable);
    // As adopt, with the metadata and identity already read.
    static std::shared_ptr<File> adopt(NativeHandle handle, bool readable, const Metadata& metadata,
                                       FileId id) {
        std::shared_ptr<File> file(new File(handle, readable));
        file->metadata_ = metadata;
        file->id_ = id;
        return file;
    }
    File(NativeHandle handle, bool readable) : handle_(handle), readable_(readable) {}
    NativeHandle handle_;
    bool readable_;
    Metadata metadata_;
    FileId id_;
    bool disk_ = false; // on a disk's own file system, as open_if_cached found
};

} // namespace quillow::platform
