#include "platform/walk.hpp"

#include <string>

#include "platform/os_error.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/windows/win_util.hpp"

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
void list(const Native& dir,
          const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f,
          bool& opened) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW(child_of(dir, "*").c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    opened = find != INVALID_HANDLE_VALUE;
    if (!opened)
        return;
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
}

std::optional<Probe> probe_path(const wchar_t* path) {
    UniqueHandle h = open_path(path, GENERIC_READ);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !::GetFileInformationByHandle(h.get(), &info)) {
        h.reset();
        auto md = metadata(path);
        if (!md)
            return std::nullopt;
        return Probe{*md, false, std::nullopt};
    }
    Probe p;
    p.readable = true;
    p.metadata.is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    p.metadata.is_file = !p.metadata.is_dir;
    p.metadata.size = p.metadata.is_dir ? 0
                                        : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                              info.nFileSizeLow;
    p.metadata.mtime = unix_seconds(info.ftLastWriteTime);
    if (p.metadata.is_dir)
        p.canonical = final_path_of(h.get());
    return p;
}

} // namespace

bool for_each_dir_entry(
    const wchar_t* dir,
    const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f) {
    bool opened = false;
    list(dir, f, opened);
    return opened;
}

std::optional<Probe> probe_for_reading(const wchar_t* path) {
    return probe_path(path);
}

std::optional<Folder> Folder::open(const wchar_t* path) {
    // Held open so that the folder cannot be renamed away while it is walked.
    UniqueHandle h = open_path(path, FILE_LIST_DIRECTORY);
    if (!h)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    return Folder(to_native(h.release()), Native(path));
}

Folder::~Folder() {
    if (handle_ != closed)
        ::CloseHandle(from_native(handle_));
}

void Folder::for_each_entry(
    const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f) {
    bool opened = false;
    list(path_, f, opened);
}

std::optional<OwnAttributes> Folder::own_attributes(std::string_view name) const {
    return platform::own_attributes(child_of(path_, name));
}

std::expected<std::shared_ptr<File>, std::string> Folder::open_file(std::string_view name) const {
    return File::open(child_of(path_, name));
}

std::optional<Probe> Folder::probe(std::string_view name) const {
    return probe_path(child_of(path_, name).c_str());
}

} // namespace quillow::platform
