/*
 * The sender's callback calls fire(). fire() runs the server task's hook at most once, then on the
 * strand sets fired and cancels the timer that server_shutdown_signal waits on.
 */
#include "file_server/shutdown_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "file_server/server.hpp"

namespace quillow {

namespace asio = boost::asio;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
} // namespace

void ShutdownChannel::fire() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hook_mutex);
        // The hook is taken out under the lock, so only the first fire runs it, and it runs
        // outside the lock.
        hook = std::exchange(on_send, nullptr);
    }
    // The listener closes before send() returns, so the port refuses at once.
    if (hook)
        hook();
    // Posted to the strand because timer and fired are strand-only; self keeps the channel alive
    // until the handler runs.
    asio::post(strand, [self = shared_from_this()] {
        self->fired = true;
        self->timer.cancel();
    });
}

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_channel(asio::any_io_executor io) {
    auto channel = std::make_shared<ShutdownChannel>(io);
    // Weak: once the receiver side is gone, sending does nothing.
    ShutdownSender sender([weak = std::weak_ptr<ShutdownChannel>(channel)] {
        if (auto c = weak.lock())
            c->fire();
    });
    return {std::move(sender), ShutdownReceiver(std::move(channel))};
}

asio::awaitable<void> server_shutdown_signal(ShutdownReceiver receiver) {
    ShutdownChannel& c = *receiver.channel();
    // The timer is set to the maximum time point and never expires by itself. A cancel completes
    // the wait, and fired is then rechecked.
    while (!c.fired)
        co_await c.timer.async_wait(use_tuple);
}

} // namespace quillow
