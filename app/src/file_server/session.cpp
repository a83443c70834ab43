/*
 * Runs one connection's request loop. Each pass reads a header and then the body through a fresh
 * RequestReader into one flat_buffer, routes the request and sends its response. The loop ends on
 * a read error, a failed send, a closing response, or the connection's draining flag. A read error
 * becomes a refusal answer when refusal() gives one, and after such an answer the peer's leftover
 * bytes are drained before the close. The busy flag covers the span from a header's arrival to its
 * response being sent. serve_connected_socket wraps a bare socket in a Connection and runs the
 * same session.
 */
#include "file_server/session.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "file_server/body_send.hpp"
#include "file_server/request_reader.hpp"
#include "file_server/router.hpp"
#include "file_server/server.hpp"

namespace quillow {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// Reads return (error_code, value) as a tuple instead of throwing, so errors such as EOF or a
// cancel are handled as plain values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// After a refusal, what the peer still sends is read and dropped for a while,
// so that our close does not reset the connection before the answer is read.
constexpr std::size_t kDrainBytes = 1 << 20;
// The drain stops at whichever comes first: 1 << 20 = 1048576 bytes read, or 5 seconds.
constexpr auto kDrainTime = std::chrono::seconds(5);

// After a refusal: our answer is out and our side is shut. Reads and drops
// what the peer still sends, within bounds, then returns.
asio::awaitable<void> drain(std::shared_ptr<Connection> conn) {
    asio::steady_timer deadline(conn->socket.get_executor());
    deadline.expires_after(kDrainTime);
    // The handler holds only a weak_ptr, so the timer does not keep the connection alive. It
    // cancels the socket only when the timer really expired (no error). A pending read then fails,
    // and the loop below ends.
    deadline.async_wait([weak = std::weak_ptr<Connection>(conn)](boost::system::error_code ec) {
        if (auto c = weak.lock(); c && !ec) {
            boost::system::error_code ignored;
            c->socket.cancel(ignored);
        }
    });
    char scratch[8192];
    // Ends on any read error, including EOF and the timer's cancel. With full 8192-byte reads,
    // that is 128 reads before the byte limit.
    for (std::size_t total = 0; total < kDrainBytes;) {
        auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec)
            break;
        total += n;
    }
}

} // namespace

asio::awaitable<void> serve_session(Runtime rt, FileServerState files,
                                    std::shared_ptr<Connection> conn) {
    // Set only when a refusal answer was sent in full; it alone decides whether drain runs.
    bool refused = false;
    try {
        // Made once per connection, so bytes read past one request stay for the next pipelined
        // one.
        boost::beast::flat_buffer buffer(kMaxReadBuffer);
        for (;;) {
            RequestReader reader;
            auto [ec, n] =
                co_await http::async_read_header(conn->socket, buffer, reader, use_tuple);
            // A header that parsed but is larger than kMaxHeaderBytes is handled like a
            // header_limit error.
            if (!ec && n > kMaxHeaderBytes)
                ec = http::error::header_limit;
            // Once draining, a request whose header has just arrived gets no answer; the
            // connection closes.
            if (conn->draining)
                break;
            conn->busy = true;
            while (!ec && !reader.is_done()) {
                std::size_t ignored;
                std::tie(ec, ignored) =
                    co_await http::async_read(conn->socket, buffer, reader, use_tuple);
            }
            if (ec) {
                auto unread = buffer.cdata();
                std::optional<Response> answer = refusal(
                    ec, reader,
                    std::string_view(static_cast<const char*>(unread.data()), unread.size()));
                if (answer) {
                    bool closing = true;
                    // The method is only meaningful once the request line was parsed.
                    bool head = reader.request_line_read && reader.method == http::verb::head;
                    // A refusal always closes the connection and goes out as HTTP/1.1.
                    refused = co_await send_response(rt, conn->socket, std::move(*answer), head,
                                                     /*http11=*/true, closing);
                }
                break;
            }

            bool http11 = reader.version >= 11;
            bool head = reader.method == http::verb::head;
            // HTTP/1.0, a request without keep-alive, or a server already shutting down closes
            // after this response.
            bool closing = !http11 || !reader.keep_alive() || conn->draining;
            Response response = co_await route(rt, files, reader);
            bool sent = co_await send_response(rt, conn->socket, std::move(response), head, http11,
                                               closing);
            conn->busy = false;
            // The draining check catches a shutdown that began while the response was being sent.
            if (!sent || closing || conn->draining)
                break;
        }
    } catch (...) {
        // After an exception no drain is done, but the socket is still shut and closed below.
        refused = false;
    }
    conn->busy = false;
    boost::system::error_code ignored;
    // Sends our FIN first, so the peer sees the whole answer before the close.
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    // No drain during a graceful shutdown, so it does not hold the server for up to 5 seconds.
    if (refused && conn->socket.is_open() && !conn->draining)
        co_await drain(conn);
    conn->socket.close(ignored);
}

asio::awaitable<void> serve_connected_socket(Runtime rt, FileServerState files,
                                             tcp::socket socket) {
    auto conn = std::make_shared<Connection>(std::move(socket), 0);
    co_await serve_session(rt, std::move(files), std::move(conn));
}

} // namespace quillow
