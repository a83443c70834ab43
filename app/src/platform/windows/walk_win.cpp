#include "platform/walk.hpp"

#include <string>

#include "platform/os_error.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/windows/win_util.hpp"

#include <winternl.h>

namespace quillow::platform {

namespace {

using Native = std::filesystem::path::string_type;

Native child_of(const Native& dir, std::string_view name) {
    Native out = dir;
    if (!out.empty() && out.back() != L'\\' && out.back() != L'/')
        out += L'\\';
    out += path_from_utf8(name).native();
    return out;
}

// The listing gives each entry's own attributes and reparse tag, so no entry
// has to be opened to tell a link or a hidden file.
bool list(const Native& dir,
          const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW(child_of(dir, "*").c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    do {
        std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..")
            continue;
        std::string text = utf16_to_wtf8(std::u16string(name.begin(), name.end()));
        OwnAttributes own{
            is_name_surrogate(data.dwFileAttributes, data.dwReserved0),
            (data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0};
        if (!f(text, own))
            break;
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return true;
}

// Opens the entry `name` of the open folder `dir` through the handle (the
// native call takes a root folder; Win32's calls take whole paths only), so
// that a rename of the folder or above it changes nothing. Errors set the
// thread's last error.
UniqueHandle open_below(HANDLE dir, std::string_view name, ACCESS_MASK access, bool own) {
    std::wstring wide = path_from_utf8(name).native();
    UNICODE_STRING text;
    text.Buffer = wide.data();
    text.Length = text.MaximumLength = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | 0x00004000 /* FILE_OPEN_FOR_BACKUP_INTENT */ |
                    (own ? FILE_OPEN_REPARSE_POINT : 0);
    NTSTATUS status = ::NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                                     share_all, FILE_OPEN, options, nullptr, 0);
    if (status < 0) {
        ::SetLastError(::RtlNtStatusToDosError(status));
        return UniqueHandle();
    }
    return UniqueHandle(h);
}

std::optional<std::pair<BY_HANDLE_FILE_INFORMATION, FILE_ATTRIBUTE_TAG_INFO>>
own_info(HANDLE dir, std::string_view name) {
    UniqueHandle h = open_below(dir, name, FILE_READ_ATTRIBUTES, true);
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!h || !::GetFileInformationByHandle(h.get(), &info) ||
        !::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
        return std::nullopt;
    return std::pair{info, tag};
}

} // namespace

bool for_each_dir_entry(
    const wchar_t* dir,
    const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f) {
    return list(dir, f);
}

std::optional<Folder> Folder::open(const wchar_t* path) {
    auto dir = File::open_to_check(path);
    if (!dir || !(*dir)->metadata().is_dir)
        return std::nullopt;
    return Folder(std::move(*dir));
}

void Folder::for_each_entry(
    const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f) {
    if (auto at = dir_->final_path())
        list(at->native(), f);
}

std::optional<OwnAttributes> Folder::own_attributes(std::string_view name) const {
    auto own = own_info(from_native(dir_->native_handle()), name);
    if (!own)
        return std::nullopt;
    const auto& tag = own->second;
    return OwnAttributes{is_name_surrogate(tag.FileAttributes, tag.ReparseTag),
                         (tag.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) !=
                             0};
}

std::optional<EntryStat> Folder::stat_entry(std::string_view name) const {
    auto own = own_info(from_native(dir_->native_handle()), name);
    if (!own)
        return std::nullopt;
    const auto& [info, tag] = *own;
    EntryStat st;
    st.is_link = is_name_surrogate(tag.FileAttributes, tag.ReparseTag);
    st.metadata.is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !st.is_link;
    st.metadata.is_file = !st.metadata.is_dir;
    st.metadata.size =
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ? 0
            : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    st.metadata.mtime = unix_seconds(info.ftLastWriteTime);
    st.id = FileId{info.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return st;
}

std::expected<std::shared_ptr<File>, std::string> Folder::open_entry(std::string_view name,
                                                                     bool follow_links) const {
    HANDLE dir = from_native(dir_->native_handle());
    if (!follow_links) {
        // A link (now) is refused rather than followed.
        auto own = own_info(dir, name);
        if (own && is_name_surrogate(own->second.FileAttributes, own->second.ReparseTag))
            return std::unexpected(os_error_text(ERROR_CANT_RESOLVE_FILENAME));
    }
    UniqueHandle h = open_below(dir, name, GENERIC_READ, false);
    if (h)
        return File::adopt(to_native(h.release()), true);
    DWORD err = ::GetLastError();
    if (!may_exist(err))
        return std::unexpected(os_error_text(static_cast<int>(err)));
    h = open_below(dir, name, FILE_READ_ATTRIBUTES, false);
    if (!h)
        return std::unexpected(last_os_error_text());
    return File::adopt(to_native(h.release()), false);
}

std::expected<std::shared_ptr<File>, std::string> Folder::open_file(std::string_view name) const {
    UniqueHandle h = open_below(from_native(dir_->native_handle()), name, GENERIC_READ, false);
    if (!h)
        return std::unexpected(last_os_error_text());
    return File::adopt(to_native(h.release()), true);
}

} // namespace quillow::platform
