#pragma once
// Work for the main thread, posted from any thread and run on the GTK loop
// in the order posted.
#include <deque>
#include <functional>
#include <mutex>

#include "core/services.hpp"

namespace quillow::shell {

class MainQueue final : public MainThread {
public:
    // Any thread.
    void post(std::move_only_function<void()> job) override;

    // Takes nothing more; what is still queued is let go unrun, here on the
    // main thread.
    void close();

private:
    static int drain(void* self);
    void run_queued();

    std::mutex mutex_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool scheduled_ = false;
    bool closed_ = false;
};

// Called once, on the thread that runs the GTK loop.
void set_main_thread();
bool on_main_thread();

} // namespace quillow::shell
