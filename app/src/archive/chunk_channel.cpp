#include "archive/chunk_channel.hpp"

#include <atomic>
#include <unordered_set>

namespace quillow {

namespace {
std::atomic<std::size_t> g_blocked{0};
std::atomic<bool> g_abandoned{false};

// Every channel alive, so that the exit can wake the senders that wait on them.
// Lock order: this registry, then a channel's own mutex; never the other way.
std::mutex g_registry_mutex;
std::unordered_set<detail::ChunkChannel*>& registry() {
    static std::unordered_set<detail::ChunkChannel*> channels;
    return channels;
}
} // namespace

namespace detail {

ChunkChannel::ChunkChannel(std::size_t capacity) : capacity_(capacity) {
    std::lock_guard lock(g_registry_mutex);
    registry().insert(this);
}

ChunkChannel::~ChunkChannel() {
    std::lock_guard lock(g_registry_mutex);
    registry().erase(this);
}

void ChunkChannel::wake_abandoned_sender() {
    // Taking the mutex orders the wake after a sender's check of the flag.
    { std::lock_guard lock(mutex_); }
    room_.notify_all();
}

bool ChunkChannel::send(std::string chunk) {
    std::unique_ptr<Waiter> wake;
    {
        std::unique_lock lock(mutex_);
        if (items_.size() >= capacity_ && !receiver_closed_) {
            g_blocked.fetch_add(1);
            room_.wait(lock, [this] {
                return items_.size() < capacity_ || receiver_closed_ || g_abandoned.load();
            });
            g_blocked.fetch_sub(1);
        }
        if (receiver_closed_ || sender_closed_ || g_abandoned.load())
            return false;
        items_.push_back(std::move(chunk));
        wake = std::move(waiter_);
    }
    if (wake)
        wake->complete();
    return true;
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
    {
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
        queued.swap(items_);
        spares.swap(spares_);
        drop = std::move(waiter_);
    }
    room_.notify_all();
    // Destroyed outside the lock: a waiter may own the coroutine that owns us.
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
    bool was_full = false;
    {
        std::lock_guard lock(mutex_);
        ended = false;
        if (items_.empty()) {
            ended = sender_closed_;
            return std::nullopt;
        }
        was_full = items_.size() >= capacity_;
        out = std::move(items_.front());
        items_.pop_front();
    }
    if (was_full)
        room_.notify_one();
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

void abandon_chunk_senders() {
    g_abandoned.store(true);
    std::lock_guard lock(g_registry_mutex);
    for (auto* channel : registry())
        channel->wake_abandoned_sender();
}

std::size_t blocked_chunk_senders() {
    return g_blocked.load();
}

} // namespace quillow
