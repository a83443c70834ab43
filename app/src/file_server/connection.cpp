#include "file_server/connection.hpp"

#include <vector>

#include <boost/asio/post.hpp>

namespace quillow {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void Connection::watch_until(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline < armed_)
        arm(deadline);
}

void Connection::stop_watching() {
    unwatch();
    armed_ = Clock::time_point::max();
    watchdog_.cancel();
}

void Connection::arm(Clock::time_point at) {
    armed_ = at;
    watchdog_.expires_at(at);
    watchdog_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (auto conn = weak.lock(); conn && !ec)
            conn->on_watchdog();
    });
}

void Connection::on_watchdog() {
    armed_ = Clock::time_point::max();
    if (deadline_ == Clock::time_point::max())
        return;
    if (Clock::now() < deadline_) {
        arm(deadline_);
        return;
    }
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

void ConnectionSet::close_connection(const std::shared_ptr<Connection>& conn, bool graceful) {
    asio::post(conn->socket.get_executor(), [conn, graceful] {
        conn->draining = true;
        if (graceful && conn->busy)
            return;
        boost::system::error_code ec;
        conn->socket.shutdown(tcp::socket::shutdown_both, ec);
        conn->socket.close(ec);
    });
}

void ConnectionSet::stop(bool graceful) {
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        for (auto& [id, weak] : conns)
            if (auto c = weak.lock())
                open.push_back(std::move(c));
    }
    for (auto& c : open)
        close_connection(c, graceful);
}

bool ConnectionSet::add(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mutex);
    if (stopping)
        return false;
    conns.emplace(conn->id, conn);
    return true;
}

void ConnectionSet::remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    conns.erase(id);
}

} // namespace quillow
