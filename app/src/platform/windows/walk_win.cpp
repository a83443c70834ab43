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
        std::string text = utf16_to_wtf8(std::u16string(name.begin(), name.end()));
        OwnAttributes own{
            is_name_surrogate(data.dwFileAttributes, data.dwReserved0),
            (data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0};
        if (!offer_listed_entry(text, own, f))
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
                                     SHARE_ALL, FILE_OPEN, options, nullptr, 0);
    if (status < 0) {
        ::SetLastError(::RtlNtStatusToDosError(status));
        return UniqueHandle();
    }
    return UniqueHandle(h);
}

// What an entry opened below its folder tells of itself through its handle.
struct BelowInfo {
    DWORD attributes = 0;
    DWORD tag = 0;
    Metadata metadata;
    std::uint64_t index = 0;
};

// Errors set the thread's last error. GetFileInformationByHandle would ask
// for the volume as well, the costly part (under Wine a round trip to the
// mount manager per call), and an entry of a folder lies on the folder's
// volume unless it is a reparse point. Each of these asks the handle alone
// (under Wine its descriptor; no path is looked up again).
std::optional<BelowInfo> below_info(HANDLE h) {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
        return std::nullopt;
    FILE_ATTRIBUTE_TAG_INFO tag{basic.FileAttributes, 0};
    if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        !::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
        return std::nullopt;
    IO_STATUS_BLOCK io{};
    FILE_INTERNAL_INFORMATION internal{};
    if (NTSTATUS status =
            ::NtQueryInformationFile(h, &io, &internal, sizeof internal, FileInternalInformation);
        status < 0) {
        ::SetLastError(::RtlNtStatusToDosError(status));
        return std::nullopt;
    }
    BelowInfo out;
    out.attributes = tag.FileAttributes;
    out.tag = tag.ReparseTag;
    out.metadata.is_dir = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A Unix socket's entry is no file that can be read.
    out.metadata.is_file =
        !out.metadata.is_dir && !is_unix_socket(tag.FileAttributes, tag.ReparseTag);
    out.metadata.size =
        out.metadata.is_dir ? 0 : static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    FILETIME written{basic.LastWriteTime.LowPart, static_cast<DWORD>(basic.LastWriteTime.HighPart)};
    out.metadata.mtime = unix_seconds(written);
    out.index = static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
    return out;
}

// The entry itself, a link not followed.
std::optional<BelowInfo> own_info(HANDLE dir, std::string_view name) {
    UniqueHandle h = open_below(dir, name, FILE_READ_ATTRIBUTES, true);
    if (!h)
        return std::nullopt;
    return below_info(h.get());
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
    return OwnAttributes{is_name_surrogate(own->attributes, own->tag),
                         (own->attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0};
}

std::optional<EntryStat> Folder::stat_entry(std::string_view name) const {
    auto own = own_info(from_native(dir_->native_handle()), name);
    if (!own)
        return std::nullopt;
    EntryStat st;
    st.is_link = is_name_surrogate(own->attributes, own->tag);
    st.metadata = own->metadata;
    st.metadata.is_dir = own->metadata.is_dir && !st.is_link;
    st.metadata.is_file = !st.metadata.is_dir && !is_unix_socket(own->attributes, own->tag);
    // The entry itself lies in this folder, on its volume.
    st.id = FileId{dir_->id().device, own->index};
    return st;
}

namespace {

// An entry opened once, as itself, with what its handle tells.
struct OwnEntry {
    UniqueHandle handle;
    BelowInfo info;

    bool reparse_point() const { return (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};

// The entry `name` opened below `dir` as itself, a reparse point not followed.
std::expected<OwnEntry, std::string> open_as_itself(HANDLE dir, std::string_view name,
                                                    ACCESS_MASK access) {
    UniqueHandle h = open_below(dir, name, access, true);
    if (!h)
        return std::unexpected(last_os_error_text());
    auto info = below_info(h.get());
    if (!info)
        return std::unexpected(last_os_error_text());
    return OwnEntry{std::move(h), *info};
}

} // namespace

std::expected<std::shared_ptr<File>, std::string> Folder::open_entry(std::string_view name,
                                                                     bool follow_links) const {
    HANDLE dir = from_native(dir_->native_handle());
    // Without read access: the entry is judged before anything reads it.
    if (!follow_links) {
        // Opened as itself, so that an entry swapped for a link since it was
        // listed is seen as one instead of followed.
        auto own = open_as_itself(dir, name, FILE_READ_ATTRIBUTES);
        if (!own)
            return std::unexpected(std::move(own.error()));
        if (is_name_surrogate(own->info.attributes, own->info.tag))
            return std::unexpected(os_error_text(ERROR_CANT_RESOLVE_FILENAME));
        if (!own->reparse_point())
            return File::adopt(to_native(own->handle.release()), false, own->info.metadata,
                               FileId{dir_->id().device, own->info.index});
        // A cloud or deduplicated file is read through its reparse point.
    }
    UniqueHandle h = open_below(dir, name, FILE_READ_ATTRIBUTES, false);
    if (!h)
        return std::unexpected(last_os_error_text());
    return File::adopt(to_native(h.release()), false);
}

std::expected<std::shared_ptr<File>, std::string> Folder::open_file(std::string_view name) const {
    HANDLE dir = from_native(dir_->native_handle());
    // Every entry here but a Unix socket's is a file or a folder: opened
    // for reading at once, as itself, in one open.
    auto own = open_as_itself(dir, name, GENERIC_READ);
    if (!own)
        return std::unexpected(std::move(own.error()));
    if (!own->reparse_point())
        return File::adopt(to_native(own->handle.release()), true, own->info.metadata,
                           FileId{dir_->id().device, own->info.index});
    // A link is followed, to wherever it leads.
    own->handle.reset();
    UniqueHandle h = open_below(dir, name, GENERIC_READ, false);
    if (!h)
        return std::unexpected(last_os_error_text());
    return File::adopt(to_native(h.release()), true);
}

} // namespace quillow::platform
