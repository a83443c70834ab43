#pragma once
// System handles as our headers carry them: a descriptor on Linux, a HANDLE
// or a SOCKET on Windows. Each type is wide enough for every system's handle,
// so none is ever narrowed, and the two cannot be mixed up.
#include <cstdint>

namespace quillow::platform {

enum class NativeHandle : std::intptr_t {};
enum class NativeSocket : std::uintptr_t {};

// The run-time's socket handle (an int or a SOCKET) as ours.
template <class Handle> NativeSocket native_socket(Handle handle) {
    return static_cast<NativeSocket>(static_cast<std::uintptr_t>(handle));
}

} // namespace quillow::platform
