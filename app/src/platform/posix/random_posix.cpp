/*
 * Fills the caller's buffer with random bytes from the kernel. It tries getrandom first and reads
 * /dev/urandom only when that fails. If both fail, the error reported carries getrandom's errno.
 */
#include "platform/random.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace quillow::platform {

namespace {

// 0 on success, else the errno of the failure.
int fill_from_getrandom(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // With flags 0, getrandom waits until the kernel's pool is ready, and it may return fewer
        // bytes than asked.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A partial count moves the write position on, so the loop asks only for the rest.
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

bool fill_from_urandom(std::span<std::uint8_t> out) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file (0) or any error other than EINTR stops the loop, and the short count then
        // makes the result false.
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == out.size();
}

} // namespace

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
    int err = fill_from_getrandom(out);
    if (err == 0)
        return {};
    // Kernels before 3.17 have no getrandom; seccomp filters may refuse it.
    if (fill_from_urandom(out))
        return {};
    // The text carries getrandom's errno; the /dev/urandom failure adds nothing to it.
    return std::unexpected("OS Error: " + std::to_string(err));
}

} // namespace quillow::platform
