#include "file_server/server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "file_server/connection.hpp"
#include "file_server/session.hpp"
#include "file_server/shutdown_channel.hpp"
#include "platform/os_error.hpp"

namespace quillow {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {
// A failed accept (out of descriptors) fails again at once: wait a little.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// The cancelled accept ends within moments; the bound only keeps a stop from
// hanging on a run-time that no longer runs.
constexpr auto kAcceptSettle = std::chrono::seconds(2);
} // namespace

std::expected<tcp::acceptor, std::string> bind_file_server_listener(asio::any_io_executor io) {
    auto fail = [](const boost::system::error_code& ec) {
        return std::unexpected("не удалось поднять HTTP-сервер: " +
                               platform::os_error_text(ec.value()));
    };
    boost::system::error_code ec;
    // A literal address: parsed, never looked up.
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    tcp::acceptor acceptor(io);
    if (acceptor.open(endpoint.protocol(), ec); ec)
        return fail(ec);
    if (acceptor.bind(endpoint, ec); ec)
        return fail(ec);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
        return fail(ec);
    return acceptor;
}

std::expected<tcp::endpoint, std::string> listener_address(const tcp::acceptor& listener) {
    boost::system::error_code ec;
    tcp::endpoint endpoint = listener.local_endpoint(ec);
    if (ec)
        return std::unexpected(platform::os_error_text(ec.value()));
    return endpoint;
}

namespace {

struct Server : std::enable_shared_from_this<Server> {
    Server(Runtime r, tcp::acceptor a, FileServerState f, ShutdownReceiver rx)
        : rt(r), acceptor(std::move(a)), files(std::move(f)), receiver(std::move(rx)),
          strand(receiver.channel()->strand) {}

    // Closes the listening socket now and waits for the accept in flight to
    // end: Wine frees a listener only once the thread that started its
    // cancelled accept has finished it, and until then the port still takes
    // connections. Any thread, the server's strand included.
    void close_listener() {
        std::unique_lock lock(acceptor_mutex);
        boost::system::error_code ec;
        acceptor.close(ec);
        accept_ended.wait_for(lock, kAcceptSettle, [this] { return !accepting; });
    }

    // Accepts the next connection onto the next lane, or else onto a strand
    // of its own. The end of the accept is noted before the hop to the
    // server's strand, so that close_listener never waits on the strand.
    void accept_next() {
        asio::any_io_executor home =
            rt.lanes ? rt.lanes->next() : asio::any_io_executor(asio::make_strand(rt.io));
        std::lock_guard lock(acceptor_mutex);
        if (!acceptor.is_open())
            return;
        accepting = true;
        acceptor.async_accept(
            std::move(home),
            [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                {
                    std::lock_guard ended(self->acceptor_mutex);
                    self->accepting = false;
                }
                self->accept_ended.notify_all();
                asio::post(self->strand, [self, ec, socket = std::move(socket)]() mutable {
                    self->on_accept(ec, std::move(socket));
                });
            });
    }

    void on_accept(boost::system::error_code ec, tcp::socket socket);

    // Stops accepting and tells every connection to end. Any thread.
    void stop(bool graceful) {
        close_listener();
        connections->stop(graceful);
    }

    Runtime rt;
    std::mutex
        acceptor_mutex; // every call on the acceptor, so that it can be closed from any thread
    tcp::acceptor acceptor;
    bool accepting = false; // an accept is in flight; under acceptor_mutex
    std::condition_variable accept_ended;
    FileServerState files;
    ShutdownReceiver receiver;
    Strand strand;

    std::shared_ptr<ConnectionSet> connections = std::make_shared<ConnectionSet>();
    std::uint64_t next_id = 0;               // strand only
    asio::steady_timer accept_pause{strand}; // strand only
};

// Holds its server's connection set, never the server: lanes are dropped
// after the run-time that holds the server's listener.
asio::awaitable<void> serve_connection(std::shared_ptr<ConnectionSet> set, Runtime rt,
                                       FileServerState files, std::shared_ptr<Connection> conn) {
    co_await serve_session(rt, std::move(files), conn);
    set->remove(conn->id);
}

void Server::on_accept(boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted)
        return;
    // A failed accept (out of descriptors, a reset in the backlog) is not the
    // end of serving, but retrying at once would spin while it lasts.
    if (ec) {
        accept_pause.expires_after(kAcceptPause);
        accept_pause.async_wait(
            [self = shared_from_this()](boost::system::error_code) { self->accept_next(); });
        return;
    }
    auto conn = std::make_shared<Connection>(std::move(socket), next_id++);
    if (connections->add(conn))
        asio::co_spawn(conn->socket.get_executor(), serve_connection(connections, rt, files, conn),
                       asio::detached);
    accept_next();
}

asio::awaitable<void> serve(std::shared_ptr<Server> server) {
    co_await server_shutdown_signal(server->receiver);
    server->stop(/*graceful=*/true);
}

} // namespace

ServerTask run_file_server(Runtime rt, tcp::acceptor listener, FileServerState files,
                           ShutdownReceiver receiver) {
    auto server =
        std::make_shared<Server>(rt, std::move(listener), std::move(files), std::move(receiver));
    {
        auto& channel = *server->receiver.channel();
        std::lock_guard lock(channel.hook_mutex);
        channel.on_send = [weak = std::weak_ptr<Server>(server)] {
            if (auto s = weak.lock())
                s->close_listener();
        };
    }
    server->accept_next();
    asio::co_spawn(server->strand, serve(server), asio::detached);
    // The server itself may be gone after a graceful stop; its connections
    // may not.
    return ServerTask([weak = std::weak_ptr<Server>(server), set = server->connections] {
        auto s = weak.lock();
        if (!s) {
            set->stop(/*graceful=*/false);
            return;
        }
        s->stop(/*graceful=*/false);
        s->receiver.channel()->fire();
    });
}

} // namespace quillow
