#pragma once
// Threads beside the blocking pool for the blocking work that would
// otherwise wait for one of its threads. Where the system cannot open or
// read a file without the risk of waiting on storage (Windows always, Linux
// off a disk's own file system), every download and every archive goes
// through the pool, and a share on stalled storage (a network folder that
// stopped answering) would hold every thread of it and with them the
// downloads and archives of every other share. Work that finds the pool's
// threads all taken runs on a spare thread instead; a spare that has had
// nothing to do for a while ends. The threads of the program: docs/threads.md.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quillow::platform {

// A service of the pool's own context, so that it ends with the pool: its
// threads are joined when the pool is destroyed (after the pool's own), and
// work still queued then is dropped. Thread-safe.
class SpareThreads : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    // More than this many spares at once queue for one: the bound only keeps a
    // flood of requests to stalled storage from making threads without end.
    static constexpr unsigned MAX_SPARES = 64;
    static constexpr std::chrono::seconds IDLE_END{10};

    explicit SpareThreads(boost::asio::execution_context& context) : service(context) {}
    ~SpareThreads() override;

    // The pool's thread count; until it is told, no work goes to a spare.
    void set_pool_threads(unsigned threads) { pool_threads_.store(threads); }

    // Takes one of the pool's threads for a piece of work: false when they
    // are all taken, and the work should go to run() instead. A true must be
    // followed by release_pool_thread() once the work is done.
    bool take_pool_thread();
    void release_pool_thread() { in_pool_.fetch_sub(1, std::memory_order_relaxed); }

    // Runs `job` on a spare thread, one that waits idle or a new one.
    void run(std::move_only_function<void()> job);

    // Spare threads alive now.
    std::size_t spares() const;

    // Work of one storage key (the share whose files it reads) that may run
    // at once: as many as the pool has threads, so that one share alone can
    // still use the whole pool, while a share whose storage stalls holds no
    // more than that and leaves the spares to the others. 0: no bound (the
    // pool's size not told yet).
    unsigned per_key_limit() const { return pool_threads_.load(std::memory_order_relaxed); }
    // Admits `job` for `storage`: true when it may run now (a slot of the key is
    // taken); otherwise it is queued behind the key's running work. A true
    // must be followed by end_keyed(storage) once the job is done.
    bool admit_keyed(const std::string& storage, std::move_only_function<void()>& job);
    // Gives the key's slot back, or hands it on to the key's next queued job
    // (returned, to be run with the slot).
    std::move_only_function<void()> end_keyed(const std::string& storage);
    // Jobs of `storage` running or queued now.
    std::size_t keyed(const std::string& storage) const;

private:
    void shutdown() override;
    void serve();
    // Joins the spares that have ended; with `mutex_` held.
    std::vector<std::thread> take_ended();

    std::atomic<unsigned> pool_threads_{0};
    std::atomic<unsigned> in_pool_{0};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ended_;
    unsigned idle_ = 0;
    bool stopping_ = false;

    struct KeyQueue {
        unsigned running = 0;
        std::deque<std::move_only_function<void()>> waiting;
    };
    mutable std::mutex keys_mutex_;
    std::unordered_map<std::string, KeyQueue> keys_;
    bool stopping_keys_ = false;
};

// Tells the SpareThreads of `pool` how many threads the pool runs.
void set_pool_threads(boost::asio::thread_pool& pool, unsigned threads);

// Runs `job` on a thread of `pool` that its SpareThreads counted, or on a
// spare when they are all taken, and returns at once. Beyond the spares'
// bound the job waits for one. Thread-safe.
void post_blocking(boost::asio::thread_pool::executor_type pool,
                   std::move_only_function<void()> job);

// As post_blocking, for work that reads the storage of `key` (a share):
// beyond SpareThreads::per_key_limit() jobs of one key at once, the job waits
// in the key's own queue and takes no thread, so that storage that stalls
// holds a bounded number of threads. Thread-safe.
void post_blocking(boost::asio::thread_pool::executor_type pool, std::string key,
                   std::move_only_function<void()> job);

} // namespace quillow::platform
