#include "platform/memory.hpp"

#include <windows.h>

namespace quillow::platform {

// The Windows heap keeps no pool per thread.
void limit_heap_pools() {}

void return_free_memory() {
    ::HeapCompact(::GetProcessHeap(), 0);
}

} // namespace quillow::platform
