#include "platform/memory.hpp"

namespace quillow::platform {

// The Windows heap keeps no pool per thread.
void limit_heap_pools() {}

} // namespace quillow::platform
