/*
 * Turns a Windows error code into the system's message text followed by the code, in the form
 * "message (os error N)".
 */
#include "platform/os_error.hpp"

#include <windows.h>

#include "platform/text.hpp"

namespace quillow::platform {

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::u16string text;
    if (buffer != nullptr) {
        // n counts the characters written, without the terminating NUL.
        text.assign(buffer, buffer + n);
        ::LocalFree(buffer);
    }
    // The system's messages end in a line break.
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' '))
        text.pop_back();
    // A code the system has no message for, or whose lookup fails, leaves the text empty.
    std::string message = text.empty() ? "Unknown error" : utf16_to_wtf8(text);
    return message + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() {
    return os_error_text(static_cast<int>(::GetLastError()));
}

} // namespace quillow::platform
