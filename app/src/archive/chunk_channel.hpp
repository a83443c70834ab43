#pragma once
// The bounded channel between the ZIP writer and the HTTP connection. Neither
// end ever blocks a thread: a writer that finds the channel full leaves a
// callback and returns its thread, and the connection's coroutine waits for
// chunks through its executor. Each end is owned by one party; dropping an end
// closes it.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace quillow {

inline constexpr std::size_t CHUNK_CHANNEL_CAPACITY = 16;

enum class ChunkSend {
    Sent,    // queued
    Waiting, // the channel is full: the chunk stays with the caller, the callback comes later
    Closed,  // the receiving end is gone, or the channel was abandoned
};

namespace detail {

class ChunkChannel {
public:
    explicit ChunkChannel(std::size_t capacity) : capacity_(capacity) {}
    ChunkChannel(const ChunkChannel&) = delete;
    ChunkChannel& operator=(const ChunkChannel&) = delete;

    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete() = 0; // posts the handler to its own executor
    };

    ChunkSend send(std::string& chunk, std::function<void()>& on_room);
    void close_sender();
    void close_receiver();
    void abandon();
    std::optional<std::string> try_receive(bool& ended);
    void start_wait(std::unique_ptr<Waiter> waiter);
    void give_back(std::string chunk);
    std::string take_spare();

private:
    std::mutex mutex_;
    std::deque<std::string> items_;
    std::vector<std::string> spares_; // sent chunks whose memory the sender may reuse
    std::unique_ptr<Waiter> waiter_;  // the receiver, waiting for a chunk or the end
    std::function<void()> on_room_;   // the sender, waiting for room
    std::size_t capacity_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
    bool abandoned_ = false;
};

template <class Handler> class WaiterOf final : public ChunkChannel::Waiter {
public:
    explicit WaiterOf(Handler h)
        : handler_(std::move(h)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                    boost::asio::execution::outstanding_work.tracked)) {}
    void complete() override {
        auto ex = boost::asio::get_associated_executor(handler_);
        boost::asio::post(ex, std::move(handler_));
    }

private:
    Handler handler_;
    // Like any pending operation, a waiting receiver keeps its executor's context running.
    std::decay_t<decltype(boost::asio::prefer(
        std::declval<boost::asio::associated_executor_t<Handler>>(),
        boost::asio::execution::outstanding_work.tracked))>
        work_;
};

} // namespace detail

// Makes a channel's sends fail for good, from outside both ends (at exit).
class ChunkAbandoner {
public:
    explicit ChunkAbandoner(std::weak_ptr<detail::ChunkChannel> ch) : ch_(std::move(ch)) {}
    // Thread-safe; a waiting sender's callback is called from here.
    void abandon() const {
        if (auto ch = ch_.lock())
            ch->abandon();
    }

private:
    std::weak_ptr<detail::ChunkChannel> ch_;
};

// The writer's end. Dropping it ends the stream after the queued chunks.
class ChunkSender {
public:
    ChunkSender() = default;
    explicit ChunkSender(std::shared_ptr<detail::ChunkChannel> ch) : ch_(std::move(ch)) {}
    ChunkSender(ChunkSender&&) noexcept = default;
    ChunkSender& operator=(ChunkSender&& other) noexcept {
        if (this != &other) {
            close();
            ch_ = std::move(other.ch_);
        }
        return *this;
    }
    ~ChunkSender() { close(); }

    // Queues the chunk (moved from) when there is room. When the channel is
    // full, keeps `on_room` (moved from) and calls it once, on the receiver's
    // thread or the abandoner's, once a quarter of the channel is free, the
    // receiving end is gone or the channel is abandoned: send again then.
    // Never waits. One sender, one wait at a time.
    ChunkSend send(std::string& chunk, std::function<void()>& on_room) {
        return ch_ ? ch_->send(chunk, on_room) : ChunkSend::Closed;
    }

    // An empty string, holding the memory of a sent chunk when one came back.
    std::string take_spare() { return ch_ ? ch_->take_spare() : std::string(); }

    ChunkAbandoner abandoner() const { return ChunkAbandoner(ch_); }

private:
    void close() {
        if (ch_)
            ch_->close_sender();
        ch_.reset();
    }
    std::shared_ptr<detail::ChunkChannel> ch_;
};

// The connection's end. Dropping it drops the queued chunks and makes every
// send fail; a waiting sender is called back.
class ChunkReceiver {
public:
    ChunkReceiver() = default;
    explicit ChunkReceiver(std::shared_ptr<detail::ChunkChannel> ch) : ch_(std::move(ch)) {}
    ChunkReceiver(ChunkReceiver&&) noexcept = default;
    ChunkReceiver& operator=(ChunkReceiver&& other) noexcept {
        if (this != &other) {
            close();
            ch_ = std::move(other.ch_);
        }
        return *this;
    }
    ~ChunkReceiver() { close(); }

    // The next chunk without waiting; `ended` is set once the sender is gone
    // and nothing is queued. Any thread, one receiver at a time.
    std::optional<std::string> try_receive(bool& ended) {
        if (!ch_) {
            ended = true;
            return std::nullopt;
        }
        return ch_->try_receive(ended);
    }

    // Hands a sent chunk's memory back to the sender (a few are kept).
    void recycle(std::string chunk) {
        if (ch_)
            ch_->give_back(std::move(chunk));
    }

    // Completes on the handler's executor once a chunk or the end is there
    // (at once when one already is). One wait at a time.
    template <class Token> auto async_wait_ready(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [](auto handler, detail::ChunkChannel* ch) {
                using H = decltype(handler);
                ch->start_wait(std::make_unique<detail::WaiterOf<H>>(std::move(handler)));
            },
            token, ch_.get());
    }

private:
    void close() {
        if (ch_)
            ch_->close_receiver();
        ch_.reset();
    }
    std::shared_ptr<detail::ChunkChannel> ch_;
};

// A channel that holds at most `capacity` chunks.
std::pair<ChunkSender, ChunkReceiver>
make_chunk_channel(std::size_t capacity = CHUNK_CHANNEL_CAPACITY);

} // namespace quillow
