#include "platform/memory.hpp"

#include <malloc.h>

namespace quillow::platform {

void limit_heap_pools() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 2);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace quillow::platform
