#include "archive/work_crew.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

namespace quillow {

namespace {

// How long an idle helper spins before it sleeps.
constexpr std::chrono::microseconds SPIN_FOR{200};
constexpr std::size_t MAX_HELPERS = 3;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

} // namespace

struct WorkCrew::Shared {
    // The batch number (high half) and its next unclaimed index (low half),
    // in one word, so that a helper late from one batch cannot claim an index
    // of the next. Orders are all sequentially consistent: a claim that
    // succeeds was made before the batch's closing, so the count it read is
    // the batch's own.
    std::atomic<std::uint64_t> claim{0};
    std::atomic<std::size_t> n{0};
    const std::function<void(std::size_t)>* f = nullptr;
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> sleeping{0};

    std::mutex mutex;
    std::condition_variable wake;     // helpers: a batch or the stop
    std::condition_variable finished; // the caller: the batch is done
    std::exception_ptr failure;

    static std::uint64_t batch_of(std::uint64_t c) { return c >> 32; }

    // Claims and runs indices of batch `batch` until none is left.
    void work(std::uint64_t batch) {
        std::size_t mine = 0;
        std::size_t count = 0;
        std::exception_ptr failed;
        for (;;) {
            std::uint64_t c = claim.load();
            if (batch_of(c) != batch)
                break;
            count = n.load();
            auto i = static_cast<std::size_t>(c & 0xFFFFFFFFu);
            if (i >= count)
                break;
            // Success proves that `count` and `f` belong to this batch: both
            // are set before a batch is published and kept until it is done.
            if (!claim.compare_exchange_weak(c, c + 1))
                continue;
            ++mine;
            try {
                (*f)(i);
            } catch (...) {
                if (!failed)
                    failed = std::current_exception();
            }
        }
        if (mine == 0)
            return;
        if (failed) {
            std::lock_guard lock(mutex);
            if (!failure)
                failure = failed;
        }
        if (done.fetch_add(mine) + mine == count) {
            // Taking the mutex orders the notification after the caller's check.
            { std::lock_guard lock(mutex); }
            finished.notify_one();
        }
    }

    void helper_loop() {
        std::uint64_t seen = 0;
        for (;;) {
            auto spin_until = std::chrono::steady_clock::now() + SPIN_FOR;
            std::uint64_t b;
            while ((b = batch_of(claim.load())) == seen && !stopping.load()) {
                relax();
                if (std::chrono::steady_clock::now() < spin_until)
                    continue;
                std::unique_lock lock(mutex);
                sleeping.fetch_add(1);
                wake.wait(lock, [&] { return batch_of(claim.load()) != seen || stopping.load(); });
                sleeping.fetch_sub(1);
                spin_until = std::chrono::steady_clock::now() + SPIN_FOR;
            }
            if (stopping.load())
                return;
            seen = b;
            work(b);
        }
    }
};

WorkCrew::WorkCrew(std::size_t helpers) : shared_(std::make_shared<Shared>()) {
    for (std::size_t k = 0; k < helpers; ++k) {
        try {
            threads_.emplace_back([s = shared_] { s->helper_loop(); });
        } catch (...) {
            break; // fewer helpers; the walk only gets slower
        }
    }
}

WorkCrew::~WorkCrew() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping.store(true);
    }
    shared_->wake.notify_all();
    for (auto& t : threads_)
        t.join();
}

void WorkCrew::run(std::size_t n, const std::function<void(std::size_t)>& f) {
    Shared& s = *shared_;
    if (threads_.empty() || n < 2) {
        for (std::size_t i = 0; i < n; ++i)
            f(i);
        return;
    }
    // Every claim of the previous batch has finished: run() returned only
    // once `done` reached its count. A helper still looking at it must not
    // claim against the new count, so the old batch is closed first (every
    // claim of it fails from here on) and the new one opened after.
    std::uint64_t closing = Shared::batch_of(s.claim.load()) + 1;
    std::uint64_t batch = closing + 1;
    s.claim.store((closing << 32) | 0xFFFFFFFFu);
    s.f = &f;
    s.done.store(0);
    s.n.store(n);
    {
        std::lock_guard lock(s.mutex);
        s.failure = nullptr;
        // Published under the mutex, so that a helper about to sleep sees it.
        s.claim.store(batch << 32);
    }
    if (s.sleeping.load() > 0)
        s.wake.notify_all();
    s.work(batch);
    if (s.done.load() != n) {
        std::unique_lock lock(s.mutex);
        s.finished.wait(lock, [&] { return s.done.load() == n; });
    }
    std::exception_ptr failure;
    {
        std::lock_guard lock(s.mutex);
        failure = std::exchange(s.failure, nullptr);
    }
    if (failure)
        std::rethrow_exception(failure);
}

std::size_t WorkCrew::default_helpers() {
    unsigned cores = std::thread::hardware_concurrency();
    return cores <= 1 ? 0 : std::min<std::size_t>(MAX_HELPERS, cores - 1);
}

} // namespace quillow
