#pragma once
// The two executors that server code runs on: the asynchronous run-time and
// the pool for blocking work (file reads, folder walks, the ZIP writer).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quillow {

struct Runtime {
    boost::asio::any_io_executor io;
    boost::asio::thread_pool::executor_type blocking;
};

} // namespace quillow
