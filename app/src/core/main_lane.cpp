/*
 * Jobs run one at a time: run executes a job at once when none is active, else queues it, and
 * drain runs queued jobs until the queue is empty or a hold stops it.
 */
#include "core/main_lane.hpp"

#include <utility>

namespace quillow {

void MainLane::run(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (active_) {
            queue_.push_back(std::move(job));
            return;
        }
        active_ = true;
    }
    job();
    drain();
}

void MainLane::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void MainLane::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    drain();
}

// Jobs run outside the mutex, so a job may itself call run or hold; a hold leaves active_ set, so
// new calls queue until release drains again.
void MainLane::drain() {
    for (;;) {
        Job next;
        {
            std::lock_guard lock(mutex_);
            if (held_)
                return;
            if (queue_.empty()) {
                active_ = false;
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        next();
    }
}

} // namespace quillow
