#include "core/app.hpp"

#include <algorithm>
#include <chrono>
#include <future>

#include "platform/memory.hpp"

namespace quillow {

namespace {
// Before the first worker or pool thread starts.
unsigned limited_heap_pools(unsigned threads) {
    platform::limit_heap_pools();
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

App::Threads::Threads(unsigned blocking_threads)
    : work(io.get_executor()), blocking(blocking_threads) {
    platform::set_pool_threads(blocking, blocking_threads);
}

void App::Threads::stop_and_join() {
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

App::App(Services s, unsigned workers)
    : services(s),
      threads_(std::make_shared<Threads>(limited_heap_pools(default_blocking_threads()))) {
    if (workers == 0)
        workers = default_command_threads();
    for (unsigned i = 0; i < workers; ++i)
        threads_->workers.emplace_back([t = threads_.get()] { t->io.run(); });
}

App::~App() {
    // The joins run on a reaper thread that owns the threads' objects; when it
    // is not done in time, it is left behind and the process ends without it.
    constexpr auto grace = std::chrono::seconds(2);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // A copy: the workers may still reach the run-time through the app until
    // they are stopped.
    std::thread reaper([threads = threads_, done]() mutable {
        threads->stop_and_join();
        threads.reset();
        done->set_value();
    });
    if (finished.wait_for(grace) == std::future_status::ready)
        reaper.join();
    else
        reaper.detach();
}

void App::post_to_main(std::move_only_function<void()> job) {
    if (services.main != nullptr)
        return services.main->post(std::move(job));
    job();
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
