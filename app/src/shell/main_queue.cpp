/*
 * Runs jobs posted from any thread on the GLib default main context, in posting order, with one
 * mutex guarding the deque and both flags. Through scheduled_, each burst of posts attaches a
 * single idle source. After running the queue, drain removes that source and clears the flag under
 * the lock, but only if nothing arrived meanwhile. close stops both posting and running.
 */
#include "shell/main_queue.hpp"

#include <glib.h>

#include <thread>
#include <utility>

namespace quillow::shell {

namespace {
std::thread::id g_main_thread;
} // namespace

void set_main_thread() {
    g_main_thread = std::this_thread::get_id();
}

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

void MainQueue::post(std::move_only_function<void()> job) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return; // dropped on the caller's thread, as promised
        jobs_.push_back(std::move(job));
        schedule = !std::exchange(scheduled_, true);
    }
    if (!schedule)
        return;
    // An idle source, not g_main_context_invoke: that would run the work
    // at once when posted from the main thread itself.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &MainQueue::drain, this, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

void MainQueue::close() {
    std::deque<std::move_only_function<void()>> rest;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // The jobs are destroyed when rest leaves scope, after the lock is released, so a job's
        // destructor that posts finds the queue closed instead of deadlocking.
        rest.swap(jobs_);
    }
}

gboolean MainQueue::drain(gpointer self) {
    auto* queue = static_cast<MainQueue*>(self);
    queue->run_queued();
    std::lock_guard lock(queue->mutex_);
    if (queue->jobs_.empty()) {
        queue->scheduled_ = false;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void MainQueue::run_queued() {
    for (;;) {
        std::move_only_function<void()> job;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty() || closed_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked, so that a job may post more work.
        job();
    }
}

} // namespace quillow::shell
