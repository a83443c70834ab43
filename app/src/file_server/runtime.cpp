#include "file_server/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include "platform/socket_send.hpp"

namespace quillow {

ConnectionLanes::ConnectionLanes(unsigned count) {
    lanes_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        auto lane = std::make_unique<Lane>();
        // The reactor (and its epoll descriptor) is made here, by its owner,
        // not on the first socket that another thread opens on the lane.
        { boost::asio::steady_timer warm(lane->io); }
        lane->thread = std::thread([io = &lane->io] {
            // Sends on a lane never raise SIGPIPE, so the zero-copy send
            // needs no mask change of its own on every call.
            platform::keep_sigpipe_blocked_on_this_thread();
            io->run();
        });
        lanes_.push_back(std::move(lane));
    }
}

ConnectionLanes::~ConnectionLanes() {
    stop_and_join();
}

boost::asio::any_io_executor ConnectionLanes::next() {
    unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % size();
    return lanes_[i]->io.get_executor();
}

void ConnectionLanes::stop_and_join() {
    for (auto& lane : lanes_) {
        lane->work.reset();
        lane->io.stop();
    }
    for (auto& lane : lanes_)
        if (lane->thread.joinable())
            lane->thread.join();
}

unsigned default_lane_threads() {
    return platform::connection_lane_count(std::thread::hardware_concurrency());
}

} // namespace quillow
