#pragma once
// One accepted connection of the server, and the set of a server's open
// connections through which a stop reaches every one of them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace quillow {

// One accepted connection. Everything but `id` lives on the socket's strand.
struct Connection {
    explicit Connection(boost::asio::ip::tcp::socket s, std::uint64_t i)
        : socket(std::move(s)), id(i) {}
    boost::asio::ip::tcp::socket socket;
    const std::uint64_t id;
    bool busy = false;     // a request has been read and its response is not yet sent
    bool draining = false; // no further request is read
};

// The open connections of one server. Its connections and its task's handle
// hold it, not the server: a server that stopped accepting may go while they
// still run on their lanes, and a cancel must still reach them then.
struct ConnectionSet {
    // Closes the connection at once, or after its response when `graceful`.
    static void close_connection(const std::shared_ptr<Connection>& conn, bool graceful);

    // Takes no more connections and tells every one to end. Any thread.
    void stop(bool graceful);

    // False once stopped: the caller closes the connection itself.
    bool add(const std::shared_ptr<Connection>& conn);

    void remove(std::uint64_t id);

    std::mutex mutex;
    bool stopping = false;
    std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> conns;
};

} // namespace quillow
