#pragma once
// A few threads of one folder walk that share out its many small file-system
// calls. Where every system call costs microseconds, opening 100,000 files on
// one thread is what makes a big archive wait; the calls are independent and
// the kernel runs them side by side. Between two batches the helpers spin for
// a moment instead of sleeping, since waking a sleeping thread costs more than
// a whole batch of a small folder.
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace quillow {

class WorkCrew {
public:
    // Starts `helpers` threads (none: run() works alone). Blocking-pool code.
    explicit WorkCrew(std::size_t helpers);
    // Stops and joins the helpers.
    ~WorkCrew();
    WorkCrew(const WorkCrew&) = delete;
    WorkCrew& operator=(const WorkCrew&) = delete;

    // Calls f(i) for every i in [0, n) on the calling thread and the helpers,
    // in any order and at the same time, and returns once every call has
    // returned. One caller at a time; n below 2^32. An exception from f is
    // rethrown here once every call has ended.
    void run(std::size_t n, const std::function<void(std::size_t)>& f);

    // Helpers for a walk on this machine: one core is the walk's own.
    static std::size_t default_helpers();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

} // namespace quillow
