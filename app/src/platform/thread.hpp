#pragma once
// Running work on a thread of its own with a stack of a given size.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace quillow::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it
// to end. Fails, without running `work`, with the system's text when the
// thread cannot be created.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::function<void()> work);

} // namespace quillow::platform
