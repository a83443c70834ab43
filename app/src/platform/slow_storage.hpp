#pragma once
// A test hook that makes one folder behave as slow storage (a network folder,
// a disk that has to spin up): every open and read of a file below it waits,
// and an attempt that must not wait finds nothing ready. Off unless a test
// turns it on; when off it costs one atomic load. Thread-safe.
#include <chrono>
#include <cstddef>
#include <filesystem>

namespace quillow::platform {

enum class SlowStep { open, read };

// Files below `folder` (a path as the platform layer is given it) wait
// `delay` per read, and per open too unless `reads_only` (a disk that still
// holds the folder's entries in memory, but not the files' bytes). An empty
// folder turns the hook off and lets every waiting call go on at once.
void simulate_slow_storage(const std::filesystem::path& folder, std::chrono::milliseconds delay,
                           bool reads_only = false);

// Calls that are waiting in the hook now.
std::size_t slow_storage_waiters();

// For the platform layer's own opens: true when `path` is the slow folder or
// lies below it.
bool on_slow_storage(const std::filesystem::path::value_type* path);

// Waits as a slow open or read would.
void wait_for_slow_storage(SlowStep step);

} // namespace quillow::platform
