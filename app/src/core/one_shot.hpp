#pragma once
// A channel for exactly one value between two threads. The sender may send
// once; letting go of it unsent closes the channel, which the receiver sees
// as "no value". Safe from any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillow {

namespace detail {
template <class T> struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false;
    std::move_only_function<void()> wake; // the waiting receiver, if any

    void finish(std::optional<T> v) {
        std::move_only_function<void()> w;
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
            closed = true;
            value = std::move(v);
            w = std::move(wake);
        }
        if (w)
            w();
    }
};
} // namespace detail

template <class T> class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        close();
        state_ = std::move(o.state_);
        return *this;
    }
    ~OneShotSender() { close(); }

    // A value sent after the receiver went away is dropped without a word.
    void send(T value) {
        if (auto s = std::exchange(state_, nullptr))
            s->finish(std::move(value));
    }

private:
    void close() {
        if (auto s = std::exchange(state_, nullptr))
            s->finish(std::nullopt);
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T> class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}

    // The sent value, or nullopt when the sender went away unsent. Resumes on
    // the caller's executor. Once only.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [state](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler);
                std::unique_lock lock(state->mutex);
                if (state->closed) {
                    lock.unlock();
                    boost::asio::post(ex, std::move(handler));
                    return;
                }
                state->wake = [ex, h = std::move(handler)]() mutable {
                    boost::asio::post(ex, std::move(h));
                };
            },
            boost::asio::use_awaitable);
        std::lock_guard lock(state->mutex);
        co_return std::move(state->value);
    }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T> std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace quillow
