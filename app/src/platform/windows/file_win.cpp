#include "platform/file.hpp"

#include "platform/os_error.hpp"
#include "platform/windows/win_util.hpp"

namespace quillow::platform {

File::~File() {
    ::CloseHandle(from_native(handle_));
}

std::expected<std::shared_ptr<File>, std::string> File::adopt(NativeHandle handle, bool readable) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(from_native(handle), &info)) {
        std::string error = last_os_error_text();
        ::CloseHandle(from_native(handle));
        return std::unexpected(std::move(error));
    }
    std::shared_ptr<File> file(new File(handle, readable));
    file->metadata_.is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    file->metadata_.is_file = !file->metadata_.is_dir;
    file->metadata_.size =
        file->metadata_.is_dir
            ? 0
            : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    file->metadata_.mtime = unix_seconds(info.ftLastWriteTime);
    file->id_ =
        FileId{info.dwVolumeSerialNumber,
               (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return file;
}

std::expected<NativeHandle, std::string>
File::system_open_to_check(const std::filesystem::path& path) {
    if (holds_nul(path))
        return std::unexpected(os_error_text(ERROR_INVALID_NAME));
    // Reading the attributes needs no share with the other openers, and
    // reads nothing of the file.
    UniqueHandle h = open_path(path.c_str(), FILE_READ_ATTRIBUTES);
    if (!h)
        return std::unexpected(last_os_error_text());
    return to_native(h.release());
}

std::expected<NativeHandle, std::string> File::system_reopen_for_reading() const {
    UniqueHandle h(
        ::ReOpenFile(from_native(handle_), GENERIC_READ, SHARE_ALL, FILE_FLAG_BACKUP_SEMANTICS));
    if (!h)
        return std::unexpected(last_os_error_text());
    // Windows reopens the handle's own object; Wine reopens the name it was
    // opened by, where another object may stand now.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info))
        return std::unexpected(last_os_error_text());
    FileId now{info.dwVolumeSerialNumber,
               (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    if (now != id_)
        return std::unexpected(os_error_text(ERROR_FILE_NOT_FOUND));
    return to_native(h.release());
}

std::string File::not_a_file_error() {
    return os_error_text(ERROR_CANT_ACCESS_FILE);
}

std::optional<std::filesystem::path> File::final_path() const {
    return final_path_of(from_native(handle_));
}

std::expected<std::uint64_t, std::string> File::size() const {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(from_native(handle_), &size))
        return std::unexpected(last_os_error_text());
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<std::size_t, std::string> File::read_at(std::uint64_t offset, char* buf,
                                                      std::size_t len) const {
    // The offset travels with the call, so readers of one handle do not race
    // on a shared file position.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30));
    DWORD n = 0;
    if (::ReadFile(from_native(handle_), buf, want, &n, &at))
        return n;
    if (::GetLastError() == ERROR_HANDLE_EOF)
        return 0;
    return std::unexpected(last_os_error_text());
}

// Windows has no open that refuses to wait on storage, nor a question about
// which bytes are in memory: the answer is always "cannot tell", so callers
// take the blocking pool.
std::optional<std::shared_ptr<File>> File::open_if_cached(const std::filesystem::path&) {
    return std::nullopt;
}

std::optional<std::size_t> File::read_at_if_cached(std::uint64_t, char*, std::size_t) const {
    return std::nullopt;
}

bool File::in_memory(std::uint64_t, std::uint64_t) const {
    return false;
}

} // namespace quillow::platform
