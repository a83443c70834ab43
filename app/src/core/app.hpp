#pragma once
// App owns everything that lives from start-up to exit: the state, the
// run-time (worker threads), the blocking pool and the shell services. Every
// thread and what may run on it: docs/threads.md.
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/app_threads.hpp"
#include "core/async_lock.hpp"
#include "core/guarded.hpp"
#include "core/main_lane.hpp"
#include "core/services.hpp"
#include "core/state.hpp"
#include "file_server/runtime.hpp"

namespace quillow {

struct Services {
    Emitter& emitter;
    platform::ProcessLauncher& launcher;
    Clipboard& clipboard;
    Dialogs& dialogs;
    MainWindow* window = nullptr; // absent: "no main window"
    // Absent: work meant for the main thread runs on the thread that finishes
    // it (tests and the headless driver, whose "main thread" is a lane).
    MainThread* main = nullptr;
};

class App {
public:
    explicit App(Services services, unsigned workers = 0);
    // Stops the run-time and the pool and joins their threads, waiting a short
    // while at most: a thread stuck for good (a hung file system) is left to
    // the process's end, with what it uses kept alive.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Runtime runtime() { return threads_->runtime(); }
    boost::asio::io_context& io() { return threads_->io; }

    // Runs `job` on the main thread later (see Services::main). Thread-safe.
    void post_to_main(std::move_only_function<void()> job);

    // The exit sequence for the shell's final exit event. Main thread; waits for nothing.
    void on_exit();

    Services services;
    // Taken in the order of docs/threads.md ("Lock order"): share_ops, then
    // shares or tunnels, never shares and tunnels together.
    Guarded<TunnelState> tunnels;
    Guarded<ShareState> shares;
    FifoLock share_ops;
    MainLane main_lane;

private:
    // Shared with the reaper of ~App, which may outlive the App.
    std::shared_ptr<AppThreads> threads_;
};

} // namespace quillow
