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

    // Opens a regular file or a folder for reading, links followed. Anything
    // else (a pipe, a socket, a device) is refused without being opened for
    // reading, so that its writer or driver never notices. Errors are
    // os_error_text().
    static std::expected<std::shared_ptr<File>, std::string>
    open(const std::filesystem::path& path);
    // Opens without read access, links followed (readable() false): enough to
    // read the metadata, the identity and the final path, and to list a
    // folder's entries by name, while the object itself notices nothing.
    static std::expected<std::shared_ptr<File>, std::string>
    open_to_check(const std::filesystem::path& path);
    // The very object that `checked` is, opened for reading once the caller
    // has judged it: only a regular file or a folder. `checked` itself when it
    // is readable already. Errors are os_error_text() (access denied, a file
    // that another program holds without read sharing, no regular file).
    static std::expected<std::shared_ptr<File>, std::string>
    for_reading(std::shared_ptr<File> checked);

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
    // As open (a folder as open_to_check), when the system can do it at once
    // from what it already holds: every step of the path looked up before,
    // the object on a disk's own file system (judged by the mount's type,
    // never a network or user-space one such as FUSE, whose opens wait on a
    // server or daemon), and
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
    // The system's steps of open_to_check and for_reading: a handle without
    // read access, links followed; the same object again with read access.
    static std::expected<NativeHandle, std::string>
    system_open_to_check(const std::filesystem::path& path);
    std::expected<NativeHandle, std::string> system_reopen_for_reading() const;
    // The error of for_reading for what is neither a regular file nor a folder.
    static std::string not_a_file_error();
    // open_if_cached's end, once the file system has been judged a disk's.
    static std::optional<std::shared_ptr<File>> judged_on_disk(NativeHandle handle);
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
