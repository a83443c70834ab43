#include "core/app_threads.hpp"

#include <algorithm>

#include "platform/memory.hpp"
#include "platform/process.hpp"

namespace quillow {

namespace {
// Before the first lane, worker or pool thread starts: the heap's pools, and
// room for as many connections as the system allows.
unsigned process_set_up(unsigned threads) {
    platform::limit_heap_pools();
    platform::raise_descriptor_limit();
    return threads;
}
} // namespace

unsigned default_command_threads() {
    unsigned cores = std::thread::hardware_concurrency();
    unsigned lanes = default_lane_threads();
    return std::max(2u, cores > lanes ? cores - lanes : 0u);
}

unsigned default_blocking_threads() {
    return std::max(4u, std::thread::hardware_concurrency());
}

AppThreads::AppThreads(unsigned worker_threads)
    : lanes(process_set_up(default_lane_threads())), work(io.get_executor()),
      blocking(default_blocking_threads()) {
    platform::set_pool_threads(blocking, default_blocking_threads());
    if (worker_threads == 0)
        worker_threads = default_command_threads();
    for (unsigned i = 0; i < worker_threads; ++i)
        workers.emplace_back([this] { io.run(); });
}

void AppThreads::stop_and_join() {
    work.reset();
    io.stop();
    for (auto& t : workers)
        t.join();
    lanes.stop_and_join();
    // Connections are never served again, so a ZIP writer waiting for its
    // visitor would never end.
    zip_writers.abandon();
    blocking.stop();
    blocking.join();
}

} // namespace quillow
