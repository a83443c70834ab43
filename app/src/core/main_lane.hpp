#pragma once
// The page's main-thread commands run one at a time, in the order of the
// calls. A command whose work waits on an outside service holds the lane
// while that work runs elsewhere; the calls after it wait for its answer, so
// answers keep the order of the calls. Thread-safe; jobs never overlap. The
// three ways a command runs: docs/threads.md.
#include <deque>
#include <functional>
#include <mutex>

namespace quillow {

class MainLane {
public:
    using Job = std::move_only_function<void()>;

    // Runs `job` at once on this thread when the lane is free, else queues it.
    void run(Job job);
    // Called from inside a running job: the jobs after it wait for release().
    void hold();
    // Ends a hold; runs the queued jobs on this thread until the next hold.
    void release();

private:
    void drain();

    std::mutex mutex_;
    std::deque<Job> queue_;
    bool active_ = false; // a job runs, or a hold is in force
    bool held_ = false;
};

} // namespace quillow
