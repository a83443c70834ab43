#pragma once
// An asynchronous lock with one permit: waiters get it in the order they
// asked, without blocking their thread. Safe from any thread. The one lock
// that may be held across co_await; its place in the lock order:
// docs/threads.md.
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillow {

class FifoLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(FifoLock* lock) : lock_(lock) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            release();
            lock_ = std::exchange(o.lock_, nullptr);
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (lock_)
                std::exchange(lock_, nullptr)->unlock();
        }

    private:
        FifoLock* lock_ = nullptr;
    };

    // Completes with the permit held; the guard gives it back.
    boost::asio::awaitable<Guard> acquire() {
        auto ex = co_await boost::asio::this_coro::executor;
        auto slot = std::make_shared<Slot>(ex, 1);
        {
            std::lock_guard l(mutex_);
            if (!held_) {
                held_ = true;
                co_return Guard(this);
            }
            waiters_.push_back(slot);
        }
        // unlock() hands the permit over through the slot; the buffer of one
        // keeps a hand-over that comes before we wait.
        co_await slot->async_receive(boost::asio::use_awaitable);
        co_return Guard(this);
    }

    bool try_acquire() {
        std::lock_guard l(mutex_);
        if (held_)
            return false;
        held_ = true;
        return true;
    }

    void unlock() {
        std::lock_guard l(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        // Still held: ownership passes to the oldest waiter, keeping FIFO order.
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        next->try_send(boost::system::error_code{});
    }

private:
    using Slot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::shared_ptr<Slot>> waiters_;
};

} // namespace quillow
