#pragma once
// A value behind a blocking mutex; lock() hands out a guard with -> access.
// Never held across co_await; which Guarded may be taken under which:
// docs/threads.md.
#include <mutex>
#include <utility>

namespace quillow {

template <class T> class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class Lock {
    public:
        explicit Lock(Guarded& g) : lock_(g.mutex_), value_(&g.value_) {}
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }
        void unlock() { lock_.unlock(); }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Lock lock() { return Lock(*this); }

private:
    std::mutex mutex_;
    T value_;
};

} // namespace quillow
