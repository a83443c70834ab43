#include "support/system.hpp"

#include <windows.h>

#include <aclapi.h>
#include <stdlib.h>

#include <vector>

namespace quillow::test {

std::optional<std::string> wine_version() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr)
        return std::nullopt;
    using Version = const char*(__cdecl*)();
    auto get = reinterpret_cast<Version>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
    if (get == nullptr)
        return std::nullopt;
    return std::string(get());
}

namespace {
bool add_attribute(const std::filesystem::path& path, DWORD attribute) {
    DWORD now = ::GetFileAttributesW(path.c_str());
    return now != INVALID_FILE_ATTRIBUTES && ::SetFileAttributesW(path.c_str(), now | attribute);
}
} // namespace

std::optional<std::string> links_unavailable() {
    if (auto wine = wine_version())
        return "Wine " + *wine +
               ": CreateSymbolicLinkW reports success and creates no link, "
               "so there are no links or reparse tags to read";
    return std::nullopt;
}

void set_env(const std::string& name, const std::string& value) {
    ::_putenv_s(name.c_str(), value.c_str());
}

bool set_hidden_attribute(const std::filesystem::path& path) {
    return add_attribute(path, FILE_ATTRIBUTE_HIDDEN);
}

bool set_system_attribute(const std::filesystem::path& path) {
    return add_attribute(path, FILE_ATTRIBUTE_SYSTEM);
}

std::shared_ptr<void> hold_without_read_sharing(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    return std::shared_ptr<void>(h, [](void* p) { ::CloseHandle(p); });
}

bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (std::filesystem::is_directory(target))
        flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0;
}

std::optional<bool> only_user_may_open(const std::filesystem::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return std::nullopt;
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    bool only_me = dacl != nullptr && (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; only_me && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ::GetAce(dacl, i, &ace);
        auto* header = static_cast<ACE_HEADER*>(ace);
        only_me = header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                  ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, me);
    }
    ::LocalFree(sd);
    return only_me;
}

} // namespace quillow::test
