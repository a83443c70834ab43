#pragma once
#include <string>

namespace quillow::platform {

// "<the system's message for code> (os error <code>)". Thread-safe.
std::string os_error_text(int code);

// os_error_text of the calling thread's last error (errno / GetLastError).
std::string last_os_error_text();

} // namespace quillow::platform
