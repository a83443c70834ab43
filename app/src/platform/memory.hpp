#pragma once
// How the heap gives memory back to the system. Thread-safe.
//
// The allocator keeps freed memory in pools, and by default one pool per
// thread that allocates; after a big transient structure (the member list of
// an archive of 60,000 files is some 17 MiB) each pool thread would keep its
// own peak for the rest of the process.

namespace quillow::platform {

// Keeps the process to two heap pools. Call it before the threads start.
void limit_heap_pools();

// Returns the heap's free pages to the system.
void return_free_memory();

} // namespace quillow::platform
