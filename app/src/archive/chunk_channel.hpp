#pragma once
// The bounded channel between the ZIP writer (a blocking thread that waits
// while the channel is full) and the HTTP connection (a coroutine that must
// never block its worker thread). Each end is owned by one party; dropping an
// end closes it.
#include <condition_variable>
#include <cstddef>
#include <deque>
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

namespace detail {

class ChunkChannel {
public:
    explicit ChunkChannel(std::size_t capacity);
    ~ChunkChannel();
    ChunkChannel(const ChunkChannel&) = delete;
    ChunkChannel& operator=(const ChunkChannel&) = delete;

    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete() = 0; // posts the handler to its own executor
    };

    bool send(std::string chunk);
    void close_sender();
    void close_receiver();
    std::optional<std::string> try_receive(bool& ended);
    void start_wait(std::unique_ptr<Waiter> waiter);
    void give_back(std::string chunk);
    std::string take_spare();
    void wake_abandoned_sender();

private:
    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<std::string> items_;
    std::vector<std::string> spares_; // sent chunks whose memory the sender may reuse
    std::unique_ptr<Waiter> waiter_;
    std::size_t capacity_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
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

    // Blocking: waits while the channel is full. Never call it on a run-time
    // worker thread. False when the receiving end is gone (the chunk is dropped).
    bool send(std::string chunk) { return ch_ && ch_->send(std::move(chunk)); }

    // An empty string, holding the memory of a sent chunk when one came back.
    std::string take_spare() { return ch_ ? ch_->take_spare() : std::string(); }

private:
    void close() {
        if (ch_)
            ch_->close_sender();
        ch_.reset();
    }
    std::shared_ptr<detail::ChunkChannel> ch_;
};

// The connection's end. Dropping it drops the queued chunks and makes every
// send, a waiting one included, fail.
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

// At exit: every send, waiting or later, fails at once, so that the blocking
// pool can be joined while a visitor has stopped reading. Thread-safe; for good.
void abandon_chunk_senders();

// Senders currently waiting for room, in the whole process (diagnostics of the
// file server's test host).
std::size_t blocked_chunk_senders();

} // namespace quillow
