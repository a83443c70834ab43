#include "platform/file.hpp"

#include "platform/os_error.hpp"
#include "platform/windows/win_util.hpp"

namespace quillow::platform {

File::~File() {
    ::CloseHandle(from_native(handle_));
}

std::expected<std::shared_ptr<File>, std::string> File::open(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::unexpected(last_os_error_text());
    return std::shared_ptr<File>(new File(to_native(h)));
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

} // namespace quillow::platform
