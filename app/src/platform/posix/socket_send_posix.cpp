#include "platform/socket_send.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/os_error.hpp"

namespace quillow::platform {

namespace {

// sendfile has no MSG_NOSIGNAL: a peer that went away would end the whole
// process with SIGPIPE. The signal is blocked on this thread for the call and
// whatever SIGPIPE is pending then is taken off before the mask is restored:
// sendfile raises it also when it returns a partial count, and a pending one
// would be delivered the moment the mask is restored. Nothing process-wide
// changes, so the programs we start still get the default disposition.
// A thread that keeps the signal blocked for good skips both mask changes:
// a SIGPIPE left pending on it is never delivered.
thread_local bool sigpipe_kept_blocked = false;

class SigpipeBlocked {
public:
    SigpipeBlocked() {
        if (sigpipe_kept_blocked) {
            active_ = false;
            return;
        }
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlocked() {
        if (!active_)
            return;
        sigset_t pending;
        sigemptyset(&pending);
        if (maybe_raised_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{};
            while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
    // A send that took every byte met no closed peer: nothing can be pending.
    void sent_all() { maybe_raised_ = false; }

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool maybe_raised_ = true;
    bool active_ = true;
};

} // namespace

std::expected<SendResult, std::string>
send_byte_parts(NativeSocket socket, std::span<const std::string_view> parts, bool more) {
    iovec iov[8];
    std::size_t count = 0;
    for (std::string_view part : parts) {
        if (count == std::size(iov))
            break;
        iov[count++] = iovec{const_cast<char*>(part.data()), part.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE.
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    for (;;) {
        ssize_t n = ::sendmsg(static_cast<int>(socket), &msg, flags);
        if (n >= 0)
            return SendResult{static_cast<std::size_t>(n), false};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return SendResult{0, true};
        return std::unexpected(last_os_error_text());
    }
}

std::expected<SendResult, std::string> send_file_range(NativeSocket socket, const File& file,
                                                       std::uint64_t offset, std::size_t len) {
    off_t off = static_cast<off_t>(offset);
    SigpipeBlocked blocked;
    for (;;) {
        ssize_t n =
            ::sendfile(static_cast<int>(socket), static_cast<int>(file.native_handle()), &off, len);
        if (n >= 0) {
            if (static_cast<std::size_t>(n) == len)
                blocked.sent_all();
            return SendResult{static_cast<std::size_t>(n), false};
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return SendResult{0, true};
        return std::unexpected(last_os_error_text());
    }
}

// Half the cores, at least one: the other half is left to the kernel's share
// of loopback traffic (frpc reads on the same machine), the blocking pool
// and the commands.
unsigned connection_lane_count(unsigned cores) {
    return cores / 2 > 1 ? cores / 2 : 1;
}

void keep_sigpipe_blocked_on_this_thread() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0)
        sigpipe_kept_blocked = true;
}

std::optional<SocketHandle> SocketHandle::duplicate(NativeSocket socket) {
    int fd = ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    return SocketHandle(native_socket(fd));
}

SocketHandle::~SocketHandle() {
    if (socket_)
        ::close(static_cast<int>(*socket_));
}

} // namespace quillow::platform
