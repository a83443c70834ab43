#include "platform/process.hpp"

// Every descriptor is close-on-exec from birth, so a child started on another
// thread never inherits another child's pipes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/os_error.hpp"
#include "platform/process_events.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace quillow::platform {

namespace {

namespace asio = boost::asio;

// The soft descriptor limit this process was given, once it raised its own;
// zero while it has not.
std::atomic<rlim_t> given_descriptor_limit{0};

// posix_spawn has no step between the fork and the exec where the child could
// set it, so it is set from here, moments after the exec.
void give_descriptor_limit(pid_t pid) {
    rlim_t given = given_descriptor_limit.load(std::memory_order_relaxed);
    rlimit now{};
    if (given == 0 || ::getrlimit(RLIMIT_NOFILE, &now) != 0)
        return;
    rlimit child{given, now.rlim_max};
    ::prlimit(pid, RLIMIT_NOFILE, &child, nullptr);
}

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Keeps both ends off 0..2: a dup2 onto the same number would leave the
// close-on-exec flag set and the child without that stream.
std::expected<UniqueFd, std::string> above_std_streams(UniqueFd fd) {
    if (fd.get() > 2)
        return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return std::unexpected(last_os_error_text());
    return UniqueFd(moved);
}

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(last_os_error_text());
    UniqueFd r(fds[0]), w(fds[1]);
    auto read = above_std_streams(std::move(r));
    if (!read)
        return std::unexpected(read.error());
    auto write = above_std_streams(std::move(w));
    if (!write)
        return std::unexpected(write.error());
    return Pipe{std::move(*read), std::move(*write)};
}

// What the handle and the waiter share. Once `reaped` is set the pid may
// belong to another process, so kill() checks it under the same lock.
struct ChildState {
    std::mutex mutex;
    pid_t pid = -1;
    bool reaped = false;
    bool killed = false;
};

class PosixChild final : public ChildProcess {
public:
    PosixChild(std::shared_ptr<ChildState> state, UniqueFd stdin_write)
        : state_(std::move(state)), stdin_(std::move(stdin_write)) {}

    std::expected<void, std::string> kill() override {
        std::lock_guard lock(state_->mutex);
        if (state_->reaped)
            return std::unexpected(os_error_text(ESRCH));
        if (::kill(state_->pid, SIGKILL) != 0)
            return std::unexpected(last_os_error_text());
        state_->killed = true;
        return {};
    }

private:
    std::shared_ptr<ChildState> state_;
    UniqueFd stdin_; // nothing is ever written; closing it is the child's EOF
};

detail::ReadPipe pipe_reader(UniqueFd fd) {
    return [fd = std::move(fd)](char* buf,
                                std::size_t len) -> std::expected<std::size_t, std::string> {
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, len);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                return std::unexpected(last_os_error_text());
        }
    };
}

// The exit code: our own kill reports 1, any other signal no code.
std::optional<int> exit_code(int status, bool killed_by_us) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status) && killed_by_us && WTERMSIG(status) == SIGKILL)
        return 1;
    return std::nullopt;
}

std::expected<std::optional<int>, std::string> wait_for_end(ChildState& state) {
    siginfo_t info{};
    int waited;
    do {
        // WNOWAIT: the pid stays ours until the lock below marks it reaped.
        waited = ::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    if (waited != 0)
        return std::unexpected(last_os_error_text());
    std::lock_guard lock(state.mutex);
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(state.pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    state.reaped = true;
    if (reaped != state.pid)
        return std::nullopt;
    return exit_code(status, state.killed);
}

// Ends a child that no waiter will reap.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The child's environment: ours, with `extra` replacing or adding names.
std::vector<std::string>
child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : extra)
            replaced = replaced || key == name;
        if (!replaced)
            out.emplace_back(text);
    }
    for (const auto& [key, value] : extra)
        out.push_back(key + "=" + value);
    return out;
}

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_)
            ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // A session of its own (no controlling terminal), no signal blocked and
    // every signal at its default, whatever this process set for itself.
    int prepare() {
        if (!ok_)
            return ENOMEM;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none))
            return rc;
        if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all))
            return rc;
        return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF);
    }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_)
            ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    int prepare(int in, int out, int err) {
        if (!ok_)
            return ENOMEM;
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, in, STDIN_FILENO))
            return rc;
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, out, STDOUT_FILENO))
            return rc;
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, err, STDERR_FILENO))
            return rc;
        // Descriptors that a library opened without close-on-exec, or that we
        // inherited, are not the child's business either.
        return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class PosixLauncher final : public detail::LauncherBase {
public:
    using LauncherBase::LauncherBase;

    std::expected<SpawnedProcess, std::string>
    spawn(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env) override {
        auto dir = program_folder();
        if (!dir)
            return std::unexpected(dir.error());
        const std::string path = (*dir / program).string();

        auto in = make_pipe();
        if (!in)
            return std::unexpected(in.error());
        auto out = make_pipe();
        if (!out)
            return std::unexpected(out.error());
        auto err = make_pipe();
        if (!err)
            return std::unexpected(err.error());

        SpawnAttributes attributes;
        if (int rc = attributes.prepare())
            return std::unexpected(os_error_text(rc));
        FileActions actions;
        if (int rc = actions.prepare(in->read.get(), out->write.get(), err->write.get()))
            return std::unexpected(os_error_text(rc));

        std::vector<std::string> argv_text{path};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = child_environment(env);
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_t pid = -1;
        // Named with its path, so that a user whose program is missing knows what goes where.
        if (int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(),
                                   envp.data()))
            return std::unexpected(lossy_utf8(path) + ": " + os_error_text(rc));
        give_descriptor_limit(pid);
        // The child has its copies; ours would keep the pipes from ever ending.
        in->read.reset();
        out->write.reset();
        err->write.reset();

        auto state = std::make_shared<ChildState>();
        state->pid = pid;
        return launched(
            std::make_unique<PosixChild>(state, std::move(in->write)),
            pipe_reader(std::move(out->read)), pipe_reader(std::move(err->read)),
            [state] { return wait_for_end(*state); }, [pid] { kill_and_reap(pid); });
    }
};

} // namespace

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    rlim_t given = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
        given_descriptor_limit.store(given, std::memory_order_relaxed);
}

std::unique_ptr<ProcessLauncher>
detail::make_system_launcher(asio::any_io_executor executor,
                             std::optional<std::filesystem::path> program_dir) {
    return std::make_unique<PosixLauncher>(std::move(executor), std::move(program_dir));
}

} // namespace quillow::platform
