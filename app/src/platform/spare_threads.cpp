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

void SpareThreads::shutdown() {
    std::vector<std::thread> all;
    std::deque<std::move_only_function<void()>> dropped;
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

} // namespace quillow::platform
