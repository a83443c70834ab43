#include "platform/spare_threads.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

namespace quillow::platform {

SpareThreads::~SpareThreads() {
    shutdown();
}

bool SpareThreads::take_pool_thread() {
    unsigned limit = pool_threads_.load(std::memory_order_relaxed);
    unsigned before = in_pool_.fetch_add(1, std::memory_order_relaxed);
    if (limit == 0 || before < limit)
        return true;
    in_pool_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void SpareThreads::run(std::move_only_function<void()> job) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        queue_.push_back(std::move(job));
        ended = take_ended();
        // A spare that was woken but has not taken its job yet still counts
        // as idle: one idle spare per queued job.
        if (idle_ >= queue_.size())
            wake_.notify_one();
        else if (threads_.size() < MAX_SPARES)
            threads_.emplace_back([this] { serve(); });
    }
    for (auto& t : ended)
        t.join();
}

std::size_t SpareThreads::spares() const {
    std::lock_guard lock(mutex_);
    return threads_.size() - ended_.size();
}

void SpareThreads::serve() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            ++idle_;
            bool woken =
                wake_.wait_for(lock, IDLE_END, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!woken)
                break;
            continue;
        }
        std::move_only_function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        // What the job holds goes before the lock is taken again.
        job = nullptr;
        lock.lock();
    }
    if (!stopping_)
        ended_.push_back(std::this_thread::get_id());
}

std::vector<std::thread> SpareThreads::take_ended() {
    std::vector<std::thread> out;
    for (std::thread::id ended : ended_) {
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->get_id() == ended) {
                out.push_back(std::move(*it));
                threads_.erase(it);
                break;
            }
        }
    }
    ended_.clear();
    return out;
}

bool SpareThreads::admit_keyed(const std::string& storage, std::move_only_function<void()>& job) {
    std::lock_guard lock(keys_mutex_);
    if (stopping_keys_)
        return false; // dropped with the caller's job
    KeyQueue& q = keys_[storage];
    unsigned limit = per_key_limit();
    if (limit != 0 && q.running >= limit) {
        q.waiting.push_back(std::move(job));
        return false;
    }
    ++q.running;
    return true;
}

std::move_only_function<void()> SpareThreads::end_keyed(const std::string& storage) {
    std::lock_guard lock(keys_mutex_);
    auto it = keys_.find(storage);
    if (it == keys_.end())
        return nullptr;
    KeyQueue& q = it->second;
    if (!q.waiting.empty()) {
        std::move_only_function<void()> next = std::move(q.waiting.front());
        q.waiting.pop_front();
        return next;
    }
    if (--q.running == 0)
        keys_.erase(it);
    return nullptr;
}

std::size_t SpareThreads::keyed(const std::string& storage) const {
    std::lock_guard lock(keys_mutex_);
    auto it = keys_.find(storage);
    return it == keys_.end() ? 0 : it->second.running + it->second.waiting.size();
}

void SpareThreads::shutdown() {
    std::vector<std::thread> all;
    std::deque<std::move_only_function<void()>> dropped;
    std::unordered_map<std::string, KeyQueue> dropped_keys;
    {
        std::lock_guard lock(keys_mutex_);
        stopping_keys_ = true;
        dropped_keys = std::move(keys_);
        keys_.clear();
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        all = std::move(threads_);
        threads_.clear();
        ended_.clear();
        dropped = std::move(queue_);
        queue_.clear();
    }
    wake_.notify_all();
    for (auto& t : all)
        t.join();
}

void set_pool_threads(boost::asio::thread_pool& pool, unsigned threads) {
    boost::asio::use_service<SpareThreads>(pool).set_pool_threads(threads);
}

void post_blocking(boost::asio::thread_pool::executor_type pool,
                   std::move_only_function<void()> job) {
    SpareThreads& spares = boost::asio::use_service<SpareThreads>(pool.context());
    if (!spares.take_pool_thread())
        return spares.run(std::move(job));
    boost::asio::post(pool, [&spares, job = std::move(job)]() mutable {
        job();
        // What the job holds goes before its thread counts as free again.
        job = nullptr;
        spares.release_pool_thread();
    });
}

namespace {

// Runs a job that holds a slot of `key`, then on the same thread the key's
// queued jobs with that slot, until the key's queue is empty: handing the
// slot on costs no post, and the thread was the key's anyway.
void run_keyed(boost::asio::thread_pool::executor_type pool, SpareThreads& spares, std::string key,
               std::move_only_function<void()> job) {
    post_blocking(pool, [&spares, key = std::move(key), job = std::move(job)]() mutable {
        while (job) {
            job();
            // What the job holds goes before the slot is handed on.
            job = nullptr;
            job = spares.end_keyed(key);
        }
    });
}

} // namespace

void post_blocking(boost::asio::thread_pool::executor_type pool, std::string key,
                   std::move_only_function<void()> job) {
    SpareThreads& spares = boost::asio::use_service<SpareThreads>(pool.context());
    if (spares.admit_keyed(key, job))
        run_keyed(pool, spares, std::move(key), std::move(job));
}

} // namespace quillow::platform
