/*
 * Stops a server's open connections: stop marks the set as stopping under its mutex, copies out
 * the connections still alive, then closes each outside the lock. Closing is posted onto the
 * socket's executor, so the flags and socket change on its strand, and add refuses once stopping
 * is set.
 */
#include "file_server/connection.hpp"

#include <vector>

#include <boost/asio/post.hpp>

namespace quillow {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void ConnectionSet::close_connection(const std::shared_ptr<Connection>& conn, bool graceful) {
    asio::post(conn->socket.get_executor(), [conn, graceful] {
        conn->draining = true;
        // A busy connection under a graceful stop stays open; draining keeps it from reading
        // another request.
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
