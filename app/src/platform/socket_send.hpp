#pragma once
// Sending on a connected non-blocking stream socket without the run-time's
// buffers: bytes with a "more follows" hint, and file data straight from the
// file (zero-copy where the system has it). Thread-safe per socket as long as
// one caller at a time uses it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file.hpp"
#include "platform/native_handle.hpp"

namespace quillow::platform {

struct SendResult {
    std::size_t sent = 0;     // bytes the system took
    bool would_block = false; // the send buffer is full: wait until writable
};

// Sends as many bytes of `parts`, in order, as the socket takes now (at most
// 8 parts are looked at). `more` tells the system that further data follows
// at once, so a short header leaves together with the body that follows it.
// Errors are os_error_text().
std::expected<SendResult, std::string>
send_byte_parts(NativeSocket socket, std::span<const std::string_view> parts, bool more);

// Sends up to len bytes of `file` from `offset`. sent == 0 without
// would_block means the file ended before `offset`.
std::expected<SendResult, std::string> send_file_range(NativeSocket socket, const File& file,
                                                       std::uint64_t offset, std::size_t len);

// Blocks SIGPIPE on the calling thread for the rest of its life, for a
// thread that only serves sockets and starts no programs: file sends made on
// it then skip the mask change that they otherwise make around each call.
// Nothing changes for other threads. No-op where sends raise no signal.
void keep_sigpipe_blocked_on_this_thread();

// How many single-threaded event loops ("lanes") should serve connections on
// a machine of `cores` cores; 0: none, connections are served by the shared
// run-time. Pure.
unsigned connection_lane_count(unsigned cores);

// A second handle on a connected socket, for a send made on another thread:
// the connection may close its own handle meanwhile, and its number could
// then name something else. Closed when this goes.
class SocketHandle {
public:
    // Absent when the system has no handle to spare.
    static std::optional<SocketHandle> duplicate(NativeSocket socket);
    SocketHandle(SocketHandle&& other) noexcept : socket_(std::exchange(other.socket_, {})) {}
    SocketHandle& operator=(SocketHandle&&) = delete;
    SocketHandle(const SocketHandle&) = delete;
    ~SocketHandle();
    NativeSocket get() const { return *socket_; }

private:
    explicit SocketHandle(NativeSocket socket) : socket_(socket) {}
    std::optional<NativeSocket> socket_;
};

} // namespace quillow::platform
