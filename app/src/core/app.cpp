#include "core/app.hpp"

#include <algorithm>

#include "platform/memory.hpp"

namespace quillow {

namespace {
// Before the first worker or pool thread starts.
unsigned limited_heap_pools(unsigned threads) {
    platform::limit_heap_pools();
    return threads;
}
} // namespace

unsigned default_worker_threads() {
    return std::max(2u, std::thread::hardware_concurrency());
}

unsigned default_blocking_threads() {
    return std::max(4u, std::thread::hardware_concurrency());
}

App::App(Services s, unsigned workers)
    : services(s), io_(), work_(io_.get_executor()),
      blocking_(limited_heap_pools(default_blocking_threads())),
      zip_writers_(blocking_.get_executor()) {
    if (workers == 0)
        workers = default_worker_threads();
    for (unsigned i = 0; i < workers; ++i)
        workers_.emplace_back([this] { io_.run(); });
}

App::~App() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_)
        t.join();
    // Connections are never served again, so a ZIP writer waiting for its
    // visitor would never end.
    zip_writers_.abandon();
    blocking_.stop();
    blocking_.join();
}

void App::on_exit() {
    EXITING.exchange(true);
    {
        auto state = tunnels.lock();
        auto children = std::move(state->children);
        state->children.clear();
        for (auto& [key, entry] : children) {
            if (entry.child)
                (void)entry.child->kill();
        }
    }
    {
        auto state = shares.lock();
        std::optional<ServerHandle> server = std::move(state->server);
        state->server.reset();
        if (server) {
            server->shutdown.send();
            server->task.cancel();
        }
    }
}

} // namespace quillow
