#include "platform/socket_send.hpp"

#include <winsock2.h>

#include <algorithm>
#include <vector>

#include "platform/os_error.hpp"

namespace quillow::platform {

namespace {

SOCKET socket_of(NativeSocket s) {
    return static_cast<SOCKET>(s);
}

std::expected<SendResult, std::string> send_buffers(NativeSocket socket, WSABUF* buffers,
                                                    DWORD count) {
    DWORD sent = 0;
    if (::WSASend(socket_of(socket), buffers, count, &sent, 0, nullptr, nullptr) == 0)
        return SendResult{sent, false};
    int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK)
        return SendResult{0, true};
    return std::unexpected(os_error_text(err));
}

} // namespace

// Windows has no "more follows" flag; the parts of one call leave together.
std::expected<SendResult, std::string>
send_byte_parts(NativeSocket socket, std::span<const std::string_view> parts, bool) {
    WSABUF buffers[8];
    DWORD count = 0;
    for (std::string_view part : parts) {
        if (count == std::size(buffers))
            break;
        buffers[count++] = WSABUF{static_cast<ULONG>(part.size()), const_cast<char*>(part.data())};
    }
    return send_buffers(socket, buffers, count);
}

// TransmitFile wants an overlapped socket operation of its own; a positional
// read and a plain send keep the same non-blocking contract. What the socket
// does not take is read again on the next call.
std::expected<SendResult, std::string> send_file_range(NativeSocket socket, const File& file,
                                                       std::uint64_t offset, std::size_t len) {
    thread_local std::vector<char> buffer(256 * 1024);
    auto n = file.read_at(offset, buffer.data(), std::min(len, buffer.size()));
    if (!n)
        return std::unexpected(n.error());
    if (*n == 0)
        return SendResult{0, false};
    WSABUF one{static_cast<ULONG>(*n), buffer.data()};
    return send_buffers(socket, &one, 1);
}

// A socket shared within the process: closing one handle leaves the other's
// connection open.
std::optional<SocketHandle> SocketHandle::duplicate(NativeSocket socket) {
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(socket_of(socket), ::GetCurrentProcessId(), &info) != 0)
        return std::nullopt;
    SOCKET dup = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                              WSA_FLAG_OVERLAPPED);
    if (dup == INVALID_SOCKET)
        return std::nullopt;
    // Sends on the copy must not block either.
    u_long on = 1;
    if (::ioctlsocket(dup, FIONBIO, &on) != 0) {
        ::closesocket(dup);
        return std::nullopt;
    }
    return SocketHandle(native_socket(dup));
}

SocketHandle::~SocketHandle() {
    if (socket_)
        ::closesocket(socket_of(*socket_));
}

// None: a completion port already hands each completion to a thread that
// waits on it, and a loop of one thread each made a small download wait
// behind a thousand stalled archive downloads under Wine, whose waits for a
// writable socket run per loop.
unsigned connection_lane_count(unsigned) {
    return 0;
}

// Windows sends raise no signal.
void keep_sigpipe_blocked_on_this_thread() {}

} // namespace quillow::platform
