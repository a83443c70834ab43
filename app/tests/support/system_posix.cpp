/*
 * The POSIX side of the test helpers. Services that exist only on Windows (hidden and system
 * attributes, sharing locks, Wine) answer absent, false or null here, and the rest go straight to
 * POSIX calls and /proc. The process checks parse /proc/<pid>/stat through read_all, which copes
 * with a process vanishing mid-read, and running_children filters with running. A write lease
 * stands in for a Windows sharing lock, and host programs run through posix_spawnp and waitpid.
 */
#include "support/system.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The current environment, handed to each spawned host program so it inherits this process's
// variables.
extern char** environ;

namespace quillow::test {

std::optional<std::string> wine_version() {
    return std::nullopt;
}

std::optional<std::string> links_unavailable() {
    return std::nullopt;
}

void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

bool set_hidden_attribute(const std::filesystem::path&) {
    return false;
}

bool set_system_attribute(const std::filesystem::path&) {
    return false;
}

std::shared_ptr<void> hold_without_read_sharing(const std::filesystem::path&) {
    return nullptr;
}

bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

std::optional<bool> only_user_may_open(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    // Any group or other permission bit fails the check: mode 0600 gives 0600 & 077 = 0 and passes
    // when the owner is this user, while 0640 gives 040 and fails. lstat judges a link itself, not
    // its target.
    return (st.st_mode & 077) == 0 && st.st_uid == ::getuid();
}

std::shared_ptr<void> lock_against_readers(const std::filesystem::path& path) {
    // Each refused open asks the holder, by signal, to let go.
    ::signal(SIGIO, SIG_IGN);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // A write lease is refused while any other open of the file exists; the descriptor is then
    // closed and null returned, as on a system without such locks.
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    // The descriptor lives on the heap so that the deleter, run when the last copy goes away,
    // closes it and so ends the lease.
    return std::shared_ptr<void>(new int(fd), [](void* p) {
        ::close(*static_cast<int*>(p));
        delete static_cast<int*>(p);
    });
}

namespace {
// What could be read: a process's /proc files fail with ESRCH once it is
// gone, even after they were opened, which a stream would throw for.
std::string read_all(const std::filesystem::path& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    // Reading stops at end of file or at any error such as ESRCH, keeping what was read so far.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}
} // namespace

bool running(int pid) {
    std::string text = read_all("/proc/" + std::to_string(pid) + "/stat");
    // The state letter sits two characters after the last ')', past one space; searching from the
    // end skips a ')' inside the name. An empty text, from a gone process, has no ')' and counts
    // as not running.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::vector<int> running_children(const std::string& name) {
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto pid_text = entry.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
        std::string text = read_all(entry.path() / "stat");
        auto open = text.find('(');
        auto close = text.rfind(')');
        // The ppid starts at close + 4, after ") S ", so that position must lie inside the text.
        if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size())
            continue;
        int ppid = std::atoi(text.c_str() + close + 4);
        int pid = std::stoi(pid_text);
        // Only processes with exactly this name, whose parent is this process and which are not
        // zombies, are listed.
        if (text.compare(open + 1, close - open - 1, name) == 0 && ppid == ::getpid() &&
            running(pid))
            out.push_back(pid);
    }
    return out;
}

void kill_process(int pid) {
    ::kill(pid, SIGKILL);
}

int run_host_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The program is looked up on PATH; when it cannot be started, -1 is returned before any wait.
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    // A program ended by a signal also gives -1, the same as one that never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string host_path(const std::filesystem::path& path) {
    return path.native();
}

std::size_t open_handle_count() {
    std::error_code ec;
    std::size_t n = 0;
    // An error opening or stepping through the listing ends the count at what was seen so far.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    // Less the one that lists them.
    return n > 0 ? n - 1 : 0;
}

} // namespace quillow::test
