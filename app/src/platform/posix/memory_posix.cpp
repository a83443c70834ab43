#include "platform/memory.hpp"

#include <malloc.h>

// Under a sanitizer the heap is the sanitizer's own, and glibc's is never set
// up: its tuning calls would only walk uninitialised pools.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QUILLOW_GLIBC_HEAP 1
#endif

namespace quillow::platform {

void limit_heap_pools() {
#ifdef QUILLOW_GLIBC_HEAP
    mallopt(M_ARENA_MAX, 2);
#endif
}

} // namespace quillow::platform
