#pragma once
// A file opened for reading. read_at is positional, so one open file may be
// read by several readers. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/native_handle.hpp"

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
    // The system handle, for zero-copy sending.
    NativeHandle native_handle() const { return handle_; }

private:
    friend class Folder;
    explicit File(NativeHandle handle) : handle_(handle) {}
    NativeHandle handle_;
};

} // namespace quillow::platform
