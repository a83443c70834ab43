/*
 * Shared launcher code that turns a started child into its event stream. Two reader threads split
 * each output pipe into lines and push them onto one EventQueue. A detached waiter thread reaps
 * the child, joins the readers and only then pushes Terminated. The queue and the readers are held
 * by shared pointers, so the waiter keeps them alive after launched() returns. Both
 * make_process_launcher forms differ only in the program folder they pass on.
 */
#include "platform/process_events.hpp"

#include <string_view>
#include <system_error>
#include <thread>

#include "platform/app_paths.hpp"

namespace quillow::platform {

namespace detail {

namespace {

struct Readers {
    std::thread out;
    std::thread err;
    void join() {
        if (out.joinable())
            out.join();
        if (err.joinable())
            err.join();
    }
};

// `read` by value: the pipe end closes as the reader ends.
void read_lines(ReadPipe read, ProcessEvent::Kind kind, std::shared_ptr<EventQueue> queue) {
    LineSplitter splitter;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        auto n = read(buffer.data(), buffer.size());
        // A read error pushes Error and ends the loop; the bytes already held are still flushed
        // below.
        if (!n) {
            queue->push(ProcessEvent{ProcessEvent::Kind::Error,
                                     "reading the output failed: " + n.error(), std::nullopt});
            break;
        }
        if (*n == 0)
            break;
        push_lines(*queue, kind, splitter.feed(std::string_view(buffer.data(), *n)));
    }
    // Pushes any final partial line that has no line end.
    push_lines(*queue, kind, splitter.finish());
}

void wait_for_end(WaitChild wait, std::shared_ptr<EventQueue> queue,
                  std::shared_ptr<Readers> readers) {
    std::optional<int> code;
    // If waiting fails, the code stays absent, but Terminated is still pushed.
    if (auto ended = wait())
        code = *ended;
    else
        queue->push(ProcessEvent{ProcessEvent::Kind::Error,
                                 "waiting for the process failed: " + ended.error(), std::nullopt});
    // Joining here guarantees that every line is queued before Terminated.
    readers->join();
    queue->push(ProcessEvent{ProcessEvent::Kind::Terminated, {}, code});
}

} // namespace

std::expected<SpawnedProcess, std::string>
LauncherBase::launched(std::unique_ptr<ChildProcess> child, ReadPipe out, ReadPipe err,
                       WaitChild wait, std::move_only_function<void()> end_child) const {
    auto queue = std::make_shared<EventQueue>(executor_, registry_);
    auto readers = std::make_shared<Readers>();
    try {
        readers->out = std::thread(read_lines, std::move(out), ProcessEvent::Kind::Stdout, queue);
        readers->err = std::thread(read_lines, std::move(err), ProcessEvent::Kind::Stderr, queue);
        // Detached: its captured shared pointers keep the queue and the readers alive until it
        // pushes Terminated.
        std::thread(wait_for_end, std::move(wait), queue, readers).detach();
    } catch (const std::system_error& e) {
        // Ending the child closes its ends of the pipes, so the readers reach end of stream;
        // without this, the join below could wait for ever.
        end_child();
        // A reader already running ends now: the child's pipe ends are gone.
        readers->join();
        return std::unexpected(std::string("cannot start a thread: ") + e.what());
    }
    return SpawnedProcess{std::move(child), std::move(queue)};
}

std::expected<std::filesystem::path, std::string> LauncherBase::program_folder() const {
    // A folder given for tests takes precedence over the executable's own.
    if (program_dir_)
        return *program_dir_;
    return executable_dir();
}

} // namespace detail

std::unique_ptr<ProcessLauncher> make_process_launcher(boost::asio::any_io_executor executor) {
    return detail::make_system_launcher(std::move(executor), std::nullopt);
}

std::unique_ptr<ProcessLauncher> make_process_launcher(boost::asio::any_io_executor executor,
                                                       std::filesystem::path program_dir) {
    return detail::make_system_launcher(std::move(executor), std::move(program_dir));
}

} // namespace quillow::platform
