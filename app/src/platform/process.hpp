#pragma once
// Starting a companion program that ships beside the executable, with its
// output delivered as lines. Implementations: process_events.cpp with
// posix/process_posix.cpp or windows/process_win.cpp.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quillow::platform {

struct ProcessEvent {
    enum class Kind { Stdout, Stderr, Error, Terminated };
    Kind kind = Kind::Stdout;
    std::string data;        // a line with its line end (Stdout/Stderr), or an error text
    std::optional<int> code; // Terminated: the exit code; absent when it cannot be told
};

// The running child. kill() ends it at once and its end reports code 1.
// Destroying the handle closes the child's stdin and does not stop it.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual std::expected<void, std::string> kill() = 0;
};

// Every output line of both streams in order, then exactly one Terminated.
// next() yields std::nullopt after Terminated. One consumer at a time; the
// consumer resumes on its own executor. Once the launcher's io_context shuts
// down, a pending next() is abandoned and later output is dropped.
class ProcessEvents {
public:
    virtual ~ProcessEvents() = default;
    virtual boost::asio::awaitable<std::optional<ProcessEvent>> next() = 0;
};

struct SpawnedProcess {
    std::unique_ptr<ChildProcess> child;
    std::shared_ptr<ProcessEvents> events;
};

// Thread-safe.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // `program` is a bare name looked up in the executable's own folder.
    // `env` adds variables for the child only. Errors are the launcher's text;
    // one that the start itself gives names the program's path first.
    virtual std::expected<SpawnedProcess, std::string>
    spawn(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env) = 0;
};

// Raises this process's soft limit of open descriptors to its hard one: a
// desktop session usually gives 1024, which a thousand visitors' connections
// would use up. Children started afterwards get the limit this process was
// given. Once at start, before other threads; nothing where the system has
// no such limit.
void raise_descriptor_limit();

} // namespace quillow::platform

namespace quillow::platform {

// The launcher of this system: programs from the executable's own folder.
// Events are delivered on `executor`'s side through ProcessEvents::next().
// A missing or unstartable program fails spawn() with "{path}: " and
// os_error_text(), the path being the program file that was to start.
std::unique_ptr<ProcessLauncher> make_process_launcher(boost::asio::any_io_executor executor);

// The same, with programs looked up in `program_dir` instead (tests).
std::unique_ptr<ProcessLauncher> make_process_launcher(boost::asio::any_io_executor executor,
                                                       std::filesystem::path program_dir);

// Raises this process's soft limit of open descriptors to its hard one: a
// desktop session usually gives 1024, which a thousand visitors' connections
// would use up. Children started afterwards get the limit this process was
// given. Once at start, before other threads; nothing where the system has
// no such limit.
void raise_descriptor_limit();

} // namespace quillow::platform
