#pragma once
// App owns everything that lives from start-up to exit: the state, the
// run-time (worker threads), the blocking pool and the shell services.
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "archive/zip_writer.hpp"
#include "core/async_lock.hpp"
#include "core/guarded.hpp"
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
};

// The run-time's worker threads and the blocking pool's threads on this machine.
unsigned default_worker_threads();
unsigned default_blocking_threads();

class App {
public:
    explicit App(Services services, unsigned workers = 0);
    // Stops the run-time and the pool and joins their threads.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Runtime runtime() { return {io_.get_executor(), blocking_.get_executor(), &zip_writers_}; }
    boost::asio::io_context& io() { return io_; }

    // The exit sequence for the shell's final exit event. Main thread; waits for nothing.
    void on_exit();

    Services services;
    Guarded<TunnelState> tunnels;
    Guarded<ShareState> shares;
    FifoLock share_ops;

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool blocking_;
    ZipWriters zip_writers_;
    std::vector<std::thread> workers_;
};

} // namespace quillow
