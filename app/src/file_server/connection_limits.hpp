#pragma once
// The bounds that keep one visitor from shutting the others out: how long a
// connection may keep the server waiting, and how much memory header blocks
// that are still arriving may hold, all connections together.
#include <atomic>
#include <chrono>
#include <cstddef>

namespace quillow {

struct ConnectionLimits {
    // No byte of a request for this long (before its first byte, or within
    // its body) ends the connection.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // A header block not read whole this long after its first byte ends the
    // connection.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(60);
    // A response whose bytes the connection takes none of for this long ends
    // the connection.
    std::chrono::milliseconds send_stall_timeout = std::chrono::minutes(5);
    // What the read buffers of header blocks still arriving may hold in all;
    // a block that would need more is refused.
    std::size_t header_memory = 64 * 1024 * 1024;

    // Takes `n` bytes of header_memory; false, taking nothing, when they are
    // not there. Thread-safe.
    bool take_header_memory(std::size_t n) {
        std::size_t held = header_held_.load(std::memory_order_relaxed);
        do {
            if (n > header_memory || held > header_memory - n)
                return false;
        } while (!header_held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
        return true;
    }
    // Thread-safe.
    void give_back_header_memory(std::size_t n) {
        header_held_.fetch_sub(n, std::memory_order_relaxed);
    }

private:
    std::atomic<std::size_t> header_held_{0};
};

} // namespace quillow
