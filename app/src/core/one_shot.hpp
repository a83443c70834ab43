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
    std::move_only_function<void(std::optional<T>)> wake; // the waiting receiver, if any

    void finish(std::optional<T> v) {
        std::move_only_function<void(std::optional<T>)> w;
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
            closed = true;
            if (!wake) {
                value = std::move(v);
                return;
            }
            w = std::move(wake);
        }
        w(std::move(v));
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

    // Completes with the sent value, or nullopt when the sender went away
    // unsent, on the handler's executor. Once only.
    template <class Token = const boost::asio::use_awaitable_t<>&>
    auto async_receive(Token&& token = boost::asio::use_awaitable) {
        return boost::asio::async_initiate<Token, void(std::optional<T>)>(Initiate{state_}, token);
    }

private:
    struct Initiate {
        std::shared_ptr<detail::OneShotState<T>> state;
        template <class Handler> void operator()(Handler&& handler) const {
            auto ex = boost::asio::get_associated_executor(handler);
            auto complete = [ex,
                             h = std::forward<Handler>(handler)](std::optional<T> value) mutable {
                boost::asio::post(ex, [h = std::move(h), value = std::move(value)]() mutable {
                    std::move(h)(std::move(value));
                });
            };
            std::unique_lock lock(state->mutex);
            if (!state->closed) {
                state->wake = std::move(complete);
                return;
            }
            std::optional<T> value = std::move(state->value);
            lock.unlock();
            complete(std::move(value));
        }
    };
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T> std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace quillow
