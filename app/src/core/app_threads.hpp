#pragma once
// The threads that the core runs on: the run-time's workers, the connection
// lanes and the blocking pool with its archive writers. App owns one; the
// tests' file-server host runs the server on one the same way.
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "archive/zip_writer.hpp"
#include "file_server/connection_limits.hpp"
#include "file_server/runtime.hpp"

namespace quillow {

// On this machine: the run-time's threads for commands and the server's
// listener (the cores that the connection lanes leave, at least 2), and the
// blocking pool's threads. The lanes: default_lane_threads().
unsigned default_command_threads();
unsigned default_blocking_threads();

struct AppThreads {
    // Keeps the heap to its few pools before any thread starts, then starts
    // the lanes, the pool and `worker_threads` threads of the run-time
    // (default_command_threads() for 0).
    explicit AppThreads(unsigned worker_threads = 0);
    AppThreads(const AppThreads&) = delete;
    AppThreads& operator=(const AppThreads&) = delete;

    Runtime runtime() {
        return {io.get_executor(), blocking.get_executor(), &zip_writers, lanes.if_any(),
                &connection_limits};
    }
    // Stops the run-time, the lanes and the pool, drops what is still queued
    // and joins their threads. Once, before it goes; not from its own threads.
    void stop_and_join();

    // First, so that it goes last: an accept still pending on `io` holds
    // a socket made for a lane.
    ConnectionLanes lanes;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    boost::asio::thread_pool blocking;
    ZipWriters zip_writers{blocking.get_executor()};
    // Its figures may be changed before the first server starts.
    ConnectionLimits connection_limits;
    std::vector<std::thread> workers;
};

} // namespace quillow
