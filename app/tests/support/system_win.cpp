#include "support/system.hpp"

#include <windows.h>

#include <aclapi.h>
#include <stdlib.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/path_text.hpp"
#include "platform/windows/command_line.hpp"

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

std::shared_ptr<void> lock_against_readers(const std::filesystem::path& path) {
    return hold_without_read_sharing(path);
}

bool running(int pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                             static_cast<DWORD>(pid));
    if (h == nullptr)
        return false;
    bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return alive;
}

std::vector<int> running_children(const std::string& name) {
    std::vector<int> out;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return out;
    std::wstring exe = platform::path_from_utf8(name + ".exe").native();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        int pid = static_cast<int>(entry.th32ProcessID);
        if (entry.th32ParentProcessID == ::GetCurrentProcessId() &&
            ::_wcsicmp(entry.szExeFile, exe.c_str()) == 0 && running(pid))
            out.push_back(pid);
    }
    ::CloseHandle(snapshot);
    return out;
}

void kill_process(int pid) {
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr)
        return;
    ::TerminateProcess(h, 9);
    ::CloseHandle(h);
}

namespace {

template <class F> F wine_export(const char* name) {
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(kernel32, name)));
}

// The argument, always in quotes, as the C runtime's command-line parser (and
// Wine's, for a Linux program) reads it back.
void append_argument(std::wstring& line, std::string_view arg) {
    platform::append_quoted(line, platform::path_from_utf8(arg).native(),
                            platform::Quoting::always);
}

// Under Wine: the Linux program's path as Wine names it.
std::optional<std::wstring> linux_program(const std::string& name) {
    using DosName = WCHAR*(CDECL*)(const char*);
    auto dos_name = wine_export<DosName>("wine_get_dos_file_name");
    if (dos_name == nullptr)
        return std::nullopt;
    for (const char* dir : {"/usr/local/bin/", "/usr/bin/", "/bin/"}) {
        std::string unix_path = dir + name;
        WCHAR* dos = dos_name(unix_path.c_str());
        if (dos == nullptr)
            continue;
        std::wstring out(dos);
        ::HeapFree(::GetProcessHeap(), 0, dos);
        if (::GetFileAttributesW(out.c_str()) != INVALID_FILE_ATTRIBUTES)
            return out;
    }
    return std::nullopt;
}

} // namespace

namespace {

// The exit code of the process started from `line`, or -1.
int run_and_wait(const wchar_t* program, std::wstring line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info))
        return -1;
    ::CloseHandle(info.hThread);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    bool known = ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    return known ? static_cast<int>(code) : -1;
}

} // namespace

int run_host_program(const std::vector<std::string>& argv) {
    if (!wine_version()) {
        std::wstring line;
        for (const auto& a : argv)
            append_argument(line, a);
        return run_and_wait(nullptr, line);
    }
    // Wine neither waits for a Linux program nor tells its exit code: a
    // shell writes the code down, whole once it is there.
    auto shell = linux_program("sh");
    if (!shell)
        return -1;
    wchar_t dir[MAX_PATH + 1];
    wchar_t file[MAX_PATH + 1];
    if (::GetTempPathW(MAX_PATH + 1, dir) == 0 || ::GetTempFileNameW(dir, L"qst", 0, file) == 0)
        return -1;
    std::filesystem::path reserved(file);
    std::filesystem::path status = reserved.native() + L".code";
    std::wstring line;
    // No quotes in the script: Wine splits a Linux program's command line
    // without the C runtime's escapes. No splitting or globbing instead.
    for (const char* a :
         {"sh", "-c", "set -f; IFS=; s=$1; shift; $@; echo $? >$s.part; mv $s.part $s", "sh"})
        append_argument(line, a);
    append_argument(line, host_path(status));
    for (const auto& a : argv)
        append_argument(line, a);
    run_and_wait(shell->c_str(), line);
    int code = -1;
    for (int waited = 0; waited < 120 * 50; ++waited) {
        if (FILE* in = ::_wfopen(status.c_str(), L"r")) {
            if (std::fscanf(in, "%d", &code) != 1)
                code = -1;
            std::fclose(in);
            break;
        }
        ::Sleep(20);
    }
    ::DeleteFileW(status.c_str());
    ::DeleteFileW(reserved.c_str());
    return code;
}

std::string host_path(const std::filesystem::path& path) {
    using UnixName = char*(CDECL*)(const WCHAR*);
    auto unix_name = wine_export<UnixName>("wine_get_unix_file_name");
    if (unix_name == nullptr)
        return platform::path_to_utf8(path);
    char* name = unix_name(path.c_str());
    if (name == nullptr)
        return platform::path_to_utf8(path);
    std::string out(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
}

// Wine answers GetProcessHandleCount with 0, and its list of every handle in
// the system (SystemExtendedHandleInformation) crashes the Wine server when it
// meets a process that is still being made. So this process's own handle
// values are tried one by one. Handles are given out lowest free slot first,
// so the used ones lie close together: the scan ends after a long run of free
// slots. Only the File objects count, which sockets are too: a thread's first
// use of the C runtime's threads makes handles of other kinds, once per thread.
std::size_t open_handle_count() {
    struct TypeName {
        USHORT length; // in bytes
        USHORT maximum_length;
        const wchar_t* buffer;
    };
    using QueryObject = LONG(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
    auto query_object = reinterpret_cast<QueryObject>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (query_object == nullptr)
        return 0;
    constexpr ULONG kTypeInformation = 2;
    constexpr std::uintptr_t kStep = 4;       // handle values are multiples of 4
    constexpr std::uintptr_t kFreeRun = 4096; // free slots in a row that end the scan
    std::size_t n = 0;
    std::uintptr_t free_run = 0;
    for (std::uintptr_t value = kStep; free_run < kFreeRun; value += kStep) {
        alignas(8) unsigned char info[1024];
        ULONG got = 0;
        if (query_object(reinterpret_cast<HANDLE>(value), kTypeInformation, info, sizeof info,
                         &got) < 0) {
            ++free_run;
            continue;
        }
        free_run = 0;
        const auto* name = reinterpret_cast<const TypeName*>(info);
        n += std::wstring_view(name->buffer, name->length / sizeof(wchar_t)) == L"File";
    }
    return n;
}

} // namespace quillow::test
