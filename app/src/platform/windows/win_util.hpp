#pragma once
// Shared by the Windows implementations only.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/native_handle.hpp"

namespace quillow::platform {

// Closes a kernel handle at the end of its scope.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.h_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr)
            ::CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }

private:
    HANDLE h_ = nullptr;
};

inline NativeHandle to_native(HANDLE h) {
    return static_cast<NativeHandle>(reinterpret_cast<std::intptr_t>(h));
}
inline HANDLE from_native(NativeHandle h) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h));
}

// Every open shares read, write and delete, so that we never lock a user's
// file against their own programs.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens `path` with `access`; folders too (backup semantics). `flags` adds
// FILE_FLAG_OPEN_REPARSE_POINT where the entry itself is meant.
inline UniqueHandle open_path(const wchar_t* path, DWORD access, DWORD flags = 0) {
    return UniqueHandle(::CreateFileW(path, access, SHARE_ALL, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
}

// A file time (100 ns since 1601) as seconds since 1970.
inline std::int64_t unix_seconds(FILETIME t) {
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return static_cast<std::int64_t>(v.QuadPart / 10000000ULL) - 11644473600LL;
}

// Symbolic links and junctions stand for another name; other reparse points
// (cloud files, deduplicated files) are the file itself.
inline bool is_name_surrogate(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

// The entry of a Unix socket, which no program reads as a file.
inline bool is_unix_socket(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && tag == IO_REPARSE_TAG_AF_UNIX;
}

// A path with a NUL in it would name something else: it is refused.
inline bool holds_nul(const std::filesystem::path& path) {
    return path.native().find(L'\0') != std::wstring::npos;
}

// The final path the system reports for an open handle, in the "\\?\" form
// with the drive letter. Defined in fs_win.cpp.
std::optional<std::filesystem::path> final_path_of(HANDLE h);

} // namespace quillow::platform
