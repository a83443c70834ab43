#pragma once
// Sending a response: its head, then its body by the way that suits it (a
// text, a small file with its head, a file range copied from memory, read on
// the blocking pool or sent zero-copy, a stream in chunks).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "file_server/response.hpp"
#include "file_server/runtime.hpp"

namespace quillow {

// Writes the whole response. False when the connection must be dropped.
// `closing` is set when the body can only end with the connection (a stream
// without a length to an HTTP/1.0 client). Runs on the socket's executor.
boost::asio::awaitable<bool> send_response(Runtime rt, boost::asio::ip::tcp::socket& socket,
                                           Response r, bool head, bool http11, bool& closing);

} // namespace quillow
