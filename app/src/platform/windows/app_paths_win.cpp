#include "platform/app_paths.hpp"

#include <windows.h>

#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "platform/windows/win_util.hpp"

namespace quillow::platform {

namespace {

constexpr const wchar_t* app_id = L"ru.ostrelwerk.quillow";

// A security descriptor that lets the current user alone in, inherited by
// nothing from above. `inherit`: folders pass it on to what they hold.
class PrivateSecurity {
public:
    static std::expected<PrivateSecurity, std::string> make(bool inherit) {
        HANDLE raw = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
            return std::unexpected(last_os_error_text());
        UniqueHandle token(raw);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
            return std::unexpected(last_os_error_text());
        wchar_t* sid = nullptr;
        if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
            return std::unexpected(last_os_error_text());
        std::wstring sddl =
            std::wstring(L"D:P(A;") + (inherit ? L"OICI" : L"") + L";FA;;;" + sid + L")";
        ::LocalFree(sid);
        PrivateSecurity out;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                    &out.descriptor_, nullptr))
            return std::unexpected(last_os_error_text());
        out.attributes_.nLength = sizeof out.attributes_;
        out.attributes_.lpSecurityDescriptor = out.descriptor_;
        out.attributes_.bInheritHandle = FALSE;
        return out;
    }
    PrivateSecurity(PrivateSecurity&& other) noexcept
        : descriptor_(std::exchange(other.descriptor_, nullptr)), attributes_(other.attributes_) {
        attributes_.lpSecurityDescriptor = descriptor_;
    }
    PrivateSecurity& operator=(PrivateSecurity&&) = delete;
    ~PrivateSecurity() {
        if (descriptor_ != nullptr)
            ::LocalFree(descriptor_);
    }
    SECURITY_ATTRIBUTES* get() { return &attributes_; }

private:
    PrivateSecurity() = default;
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

std::expected<void, std::string> write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD n = 0;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(h, bytes.data(), want, &n, nullptr))
            return std::unexpected(last_os_error_text());
        bytes.remove_prefix(n);
    }
    return {};
}

bool is_folder(const std::filesystem::path& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Missing parents first, found by walking up from the folder itself: the
// "\\?\" form has no components that could be made one by one from the top.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir,
                                           SECURITY_ATTRIBUTES* security) {
    if (::CreateDirectoryW(dir.c_str(), security))
        return {};
    DWORD err = ::GetLastError();
    std::filesystem::path parent = dir.parent_path();
    if (err == ERROR_PATH_NOT_FOUND && !parent.empty() && parent != dir) {
        if (auto made = make_dirs(parent, security); !made)
            return made;
        if (::CreateDirectoryW(dir.c_str(), security))
            return {};
        err = ::GetLastError();
    }
    // Another process made it meanwhile, or it was there: only its absence is an error.
    if (is_folder(dir))
        return {};
    if (err == ERROR_ALREADY_EXISTS)
        err = ERROR_DIRECTORY;
    return std::unexpected(os_error_text(static_cast<int>(err)));
}

// Moves `from` over `to`. A file that another process holds open without
// delete sharing cannot be replaced; a tunnel client reads its configuration
// that way for a moment at its start, and one that is being killed holds it
// until it is gone. So a refusal is tried again for a while, unless `to` is a
// folder, which no wait changes. False with the last error set otherwise.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    constexpr DWORD give_up_ms = 3000;
    const ULONGLONG start = ::GetTickCount64();
    DWORD pause_ms = 1;
    for (;;) {
        if (::MoveFileExW(from.c_str(), to.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        DWORD err = ::GetLastError();
        bool held = err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
                    (err == ERROR_ACCESS_DENIED && !is_folder(to));
        if (!held || ::GetTickCount64() - start >= give_up_ms) {
            ::SetLastError(err);
            return false;
        }
        ::Sleep(pause_ms);
        pause_ms = std::min<DWORD>(pause_ms * 2, 50);
    }
}

} // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() {
    wchar_t* folder = nullptr;
    HRESULT hr =
        ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &folder);
    if (FAILED(hr) || folder == nullptr) {
        ::CoTaskMemFree(folder);
        return std::unexpected("unknown path");
    }
    std::filesystem::path out = std::filesystem::path(folder) / app_id;
    ::CoTaskMemFree(folder);
    return out;
}

std::expected<std::filesystem::path, std::string> executable_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return std::unexpected(last_os_error_text());
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer).parent_path();
        }
        if (buffer.size() >= 32768)
            return std::unexpected(os_error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir) {
    auto security = PrivateSecurity::make(true);
    if (!security)
        return std::unexpected(security.error());
    return make_dirs(dir, security->get());
}

std::expected<void, std::string> make_dir_private(const std::filesystem::path& dir) {
    // The same protected lists that create_private_dir and write_private_file
    // give what they make, put on what was found.
    auto folder = PrivateSecurity::make(true);
    if (!folder)
        return std::unexpected(folder.error());
    DWORD own = ::GetFileAttributesW(dir.c_str());
    if (own == INVALID_FILE_ATTRIBUTES)
        return std::unexpected(last_os_error_text());
    if (!(own & FILE_ATTRIBUTE_DIRECTORY) || (own & FILE_ATTRIBUTE_REPARSE_POINT))
        return std::unexpected(os_error_text(ERROR_DIRECTORY));
    if (!::SetFileSecurityW(dir.c_str(), DACL_SECURITY_INFORMATION,
                            folder->get()->lpSecurityDescriptor))
        return std::unexpected(last_os_error_text());
    auto file = PrivateSecurity::make(false);
    if (!file)
        return std::unexpected(file.error());
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW((dir / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return {};
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        (void)::SetFileSecurityW((dir / found.cFileName).c_str(), DACL_SECURITY_INFORMATION,
                                 file->get()->lpSecurityDescriptor);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
    auto security = PrivateSecurity::make(false);
    if (!security)
        return std::unexpected(security.error());
    // A temporary file beside the target, moved over it once complete: a
    // reader sees the old or the new content, never a torn one.
    std::array<std::uint8_t, 8> id{};
    if (auto filled = fill_random(id); !filled)
        return std::unexpected(filled.error());
    std::wstring suffix = L".";
    for (std::uint8_t b : id) {
        suffix += L"0123456789abcdef"[b >> 4];
        suffix += L"0123456789abcdef"[b & 15];
    }
    std::filesystem::path tmp = path.parent_path() / (L"." + path.filename().native() + suffix);
    UniqueHandle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, security->get(), CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return std::unexpected(last_os_error_text());
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        file.reset();
        ::DeleteFileW(tmp.c_str());
        return std::unexpected(std::move(text));
    };
    if (auto written = write_all(file.get(), bytes); !written)
        return fail(written.error());
    // Without the flush a crash soon after the move can leave an empty file.
    if (!::FlushFileBuffers(file.get()))
        return fail(last_os_error_text());
    file.reset();
    if (!replace_file(tmp, path))
        return fail(last_os_error_text());
    return {};
}

} // namespace quillow::platform
