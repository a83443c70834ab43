#pragma once
// The state behind the server's one-shot shutdown channel
// (make_shutdown_channel): the sender fires it from any thread, the server
// task waits for it on its strand.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quillow {

// `timer` and `fired` are touched on `strand` only.
struct ShutdownChannel : std::enable_shared_from_this<ShutdownChannel> {
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    explicit ShutdownChannel(boost::asio::any_io_executor io)
        : strand(boost::asio::make_strand(io)),
          timer(strand, boost::asio::steady_timer::time_point::max()) {}

    // Runs the server task's hook (it closes the listener), then completes
    // the receiver. Any thread.
    void fire();

    Strand strand;
    boost::asio::steady_timer timer;
    bool fired = false;
    std::mutex hook_mutex;
    std::function<void()> on_send; // set by the server task
};

} // namespace quillow
