#pragma once
// A connected pair of TCP sockets on 127.0.0.1, the server side non-blocking
// as the file server's sockets are.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quillow::test {

struct LoopbackPair {
    LoopbackPair() {
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        server.native_non_blocking(true);
    }

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client{io};
    boost::asio::ip::tcp::socket server{io};
};

} // namespace quillow::test
