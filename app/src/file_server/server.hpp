#pragma once
// The local HTTP server: its listener, the one-shot shutdown channel and the
// server task with its router ("/files" and a not-found fallback).
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "file_server/runtime.hpp"
#include "file_server/server_handle.hpp"
#include "file_server/shares.hpp"

namespace quillow {

// Binds a TCP listener to "127.0.0.1:0" (the system picks the port), bound to
// `io`. Error: "не удалось поднять HTTP-сервер: {0}" with the system's text.
// Any thread.
std::expected<boost::asio::ip::tcp::acceptor, std::string>
bind_file_server_listener(boost::asio::any_io_executor io);

// The listener's local address; error: the system's text alone.
std::expected<boost::asio::ip::tcp::endpoint, std::string>
listener_address(const boost::asio::ip::tcp::acceptor& listener);

struct ShutdownChannel;

// The receiving side of the one-shot shutdown channel; owned by the server task.
class ShutdownReceiver {
public:
    explicit ShutdownReceiver(std::shared_ptr<ShutdownChannel> channel)
        : channel_(std::move(channel)) {}
    const std::shared_ptr<ShutdownChannel>& channel() const { return channel_; }

private:
    std::shared_ptr<ShutdownChannel> channel_;
};

// A new one-shot channel on `io`. Sending, or dropping the sender unsent,
// completes the receiver; the sender may be used from any thread.
std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_channel(boost::asio::any_io_executor io);

// Completes once the channel's sender has sent or been dropped. Must be
// awaited from the server task (it runs on the channel's strand).
boost::asio::awaitable<void> server_shutdown_signal(ShutdownReceiver receiver);

// Starts the server task (run_file_server) on rt.io at once and returns its
// handle. The task serves HTTP/1.x on `listener`, one coroutine per
// connection, until `receiver` completes, then shuts down gracefully: the
// listener closes at once, idle connections close, responses in flight are
// sent to their end. ServerTask::cancel() ends serving at once: the listener
// and every connection are closed. The task reports to nobody.
ServerTask run_file_server(Runtime rt, boost::asio::ip::tcp::acceptor listener,
                           FileServerState files, ShutdownReceiver receiver);

// Serves one connected socket exactly as the server serves each connection
// it accepts (request limits and time-outs of rt.limits, which must be set,
// router, responses) until the connection ends; runs on the socket's
// executor, which must be a strand or single-threaded.
// The server uses it for every accepted socket; the session fuzz target
// calls it directly.
boost::asio::awaitable<void> serve_connected_socket(Runtime rt, FileServerState files,
                                                    boost::asio::ip::tcp::socket socket);

} // namespace quillow
