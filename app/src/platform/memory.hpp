#pragma once
// How many pools the heap keeps. Thread-safe.
//
// The allocator keeps freed memory in pools, and by default one pool per
// thread that allocates; after a big transient structure (the member list of
// an archive of 60,000 files is some 17 MiB) each pool thread would keep its
// own peak for the rest of the process, while two pools reuse it.

namespace quillow::platform {

// Keeps the process to two heap pools. Call it before the threads start.
void limit_heap_pools();

} // namespace quillow::platform
