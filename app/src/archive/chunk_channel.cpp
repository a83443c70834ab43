#include "archive/chunk_channel.hpp"

namespace quillow {

namespace detail {

ChunkSend ChunkChannel::send(std::string& chunk, std::function<void()>& on_room) {
    std::unique_ptr<Waiter> wake;
    std::vector<std::string> unused;
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_ || sender_closed_ || abandoned_)
            return ChunkSend::Closed;
        if (items_.size() >= capacity_) {
            on_room_ = std::exchange(on_room, nullptr);
            // While nobody reads, spare memory would only add to what a stalled visitor costs.
            unused.swap(spares_);
            return ChunkSend::Waiting;
        }
        items_.push_back(std::move(chunk));
        wake = std::move(waiter_);
    }
    if (wake)
        wake->complete();
    return ChunkSend::Sent;
}

void ChunkChannel::close_sender() {
    std::unique_ptr<Waiter> wake;
    {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
        wake = std::move(waiter_);
    }
    if (wake)
        wake->complete();
}

void ChunkChannel::close_receiver() {
    std::unique_ptr<Waiter> drop;
    std::deque<std::string> queued;
    std::vector<std::string> spares;
    std::function<void()> room;
    {
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
        queued.swap(items_);
        spares.swap(spares_);
        drop = std::move(waiter_);
        room = std::exchange(on_room_, nullptr);
    }
    if (room)
        room();
    // Destroyed outside the lock: a waiter may own the coroutine that owns us.
}

void ChunkChannel::abandon() {
    std::function<void()> room;
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        room = std::exchange(on_room_, nullptr);
    }
    if (room)
        room();
}

void ChunkChannel::give_back(std::string chunk) {
    // Two spares cover the chunk on the wire and the one being filled.
    constexpr std::size_t MAX_SPARES = 2;
    chunk.clear();
    std::lock_guard lock(mutex_);
    if (receiver_closed_ || sender_closed_ || spares_.size() >= MAX_SPARES)
        return;
    spares_.push_back(std::move(chunk));
}

std::string ChunkChannel::take_spare() {
    std::lock_guard lock(mutex_);
    if (spares_.empty())
        return {};
    std::string s = std::move(spares_.back());
    spares_.pop_back();
    return s;
}

std::optional<std::string> ChunkChannel::try_receive(bool& ended) {
    std::optional<std::string> out;
    std::function<void()> room;
    {
        std::lock_guard lock(mutex_);
        ended = false;
        if (items_.empty()) {
            ended = sender_closed_;
            return std::nullopt;
        }
        out = std::move(items_.front());
        items_.pop_front();
        // Woken with a quarter free, the writer refills in a burst instead of
        // once per chunk, while three quarters still cover its wake-up.
        if (on_room_ && items_.size() <= capacity_ - capacity_ / 4)
            room = std::exchange(on_room_, nullptr);
    }
    if (room)
        room();
    return out;
}

void ChunkChannel::start_wait(std::unique_ptr<Waiter> waiter) {
    {
        std::lock_guard lock(mutex_);
        if (items_.empty() && !sender_closed_) {
            waiter_ = std::move(waiter);
            return;
        }
    }
    waiter->complete();
}

} // namespace detail

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(std::size_t capacity) {
    auto ch = std::make_shared<detail::ChunkChannel>(capacity);
    return {ChunkSender(ch), ChunkReceiver(ch)};
}

} // namespace quillow
