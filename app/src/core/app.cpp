#include "core/app.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "core/server_life.hpp"

namespace quillow {

App::App(Services s, unsigned workers)
    : services(s), threads_(std::make_shared<AppThreads>(workers)) {}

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
    stop_server_now(shares);
}

} // namespace quillow
