/*
 * Answers questions about paths by opening a handle with little or no access and asking it for the
 * final name, own attributes, size and times. Helpers that fail after the open keep the failed
 * call's error set while the handle closes, so the cause can still be read after they return.
 */
#include "platform/fs.hpp"

#include <vector>

#include "platform/os_error.hpp"
#include "platform/windows/win_util.hpp"

namespace quillow::platform {

namespace {

// Keeps the failed call's error across the handle's close.
std::nullopt_t failed(UniqueHandle& h) {
    DWORD err = ::GetLastError();
    h.reset();
    ::SetLastError(err);
    return std::nullopt;
}

// Anything that is not a folder counts as a file; folders always report size 0, and the write time
// becomes Unix seconds.
Metadata metadata_of(DWORD attributes, DWORD size_high, DWORD size_low, FILETIME written) {
    Metadata m;
    m.is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    m.is_file = !m.is_dir;
    m.size = m.is_dir ? 0 : (static_cast<std::uint64_t>(size_high) << 32) | size_low;
    m.mtime = unix_seconds(written);
    return m;
}

} // namespace

std::optional<std::filesystem::path> final_path_of(HANDLE h) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        // A buffer that is too small makes the call return the size it needs, which is not below
        // the buffer's size; a buffer that fits returns the length without the NUL. Example: a
        // 300-character path first returns 301, the buffer grows to 302, and the retry returns
        // 300.
        DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return std::nullopt;
        if (n < buffer.size())
            return std::filesystem::path(std::wstring(buffer.data(), n));
        buffer.resize(n + 1);
    }
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    if (holds_nul(path))
        return std::nullopt;
    // No read or write access: folders and files that others hold open alike.
    UniqueHandle h = open_path(path.c_str(), 0);
    if (!h)
        return std::nullopt;
    auto out = final_path_of(h.get());
    if (!out)
        return failed(h);
    return out;
}

bool has_hidden_attributes() {
    return true;
}

bool forbids_windows_names() {
    return true;
}

std::optional<OwnAttributes> own_attributes(const std::filesystem::path& path) {
    if (holds_nul(path))
        return std::nullopt;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so the answer is
    // about the entry that was named.
    UniqueHandle h = open_path(path.c_str(), FILE_READ_ATTRIBUTES, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h)
        return std::nullopt;
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &info, sizeof info))
        return failed(h);
    // Either the hidden or the system attribute counts as hidden.
    return OwnAttributes{is_name_surrogate(info.FileAttributes, info.ReparseTag),
                         (info.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) !=
                             0};
}

std::expected<Metadata, std::string> metadata(const std::filesystem::path& path) {
    if (holds_nul(path))
        return std::unexpected(os_error_text(ERROR_INVALID_NAME));
    UniqueHandle h = open_path(path.c_str(), FILE_READ_ATTRIBUTES);
    BY_HANDLE_FILE_INFORMATION info{};
    if (h && ::GetFileInformationByHandle(h.get(), &info))
        return metadata_of(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow,
                           info.ftLastWriteTime);
    // Taken now, so that the fallback's calls cannot replace the open's error.
    std::string error = last_os_error_text();
    // Some system files open for nobody; their folder entry still tells.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Only when the open failed; a reparse point's folder entry describes the link, not what it
    // points to, so it is not used.
    if (!h && ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
        !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return metadata_of(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                           data.ftLastWriteTime);
    return std::unexpected(error);
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
    if (!::DeleteFileW(path.c_str()))
        return std::unexpected(last_os_error_text());
    return {};
}

} // namespace quillow::platform
