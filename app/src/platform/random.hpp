#pragma once
// Random bytes from the system's generator. Implementations: posix/random_posix.cpp.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace quillow::platform {

// Fills `out` from the system's preferred generator, with the system's older
// source as the fallback. When both fail: "OS Error: {0}" with the first
// generator's error code. Thread-safe.
std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);

} // namespace quillow::platform
