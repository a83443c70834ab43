/*
 * Keeps at most one file server in ShareState.server. Starting reuses a running server's port, or
 * else binds a listener, copies the files state and stores the new handle. Stopping takes the
 * handle out and sends shutdown.
 */
#include "core/server_life.hpp"

#include <optional>
#include <utility>

#include "file_server/server.hpp"

namespace quillow {

std::expected<std::uint16_t, std::string> start_file_server(Guarded<ShareState>& state,
                                                            Runtime rt) {
    if (EXITING.load())
        return std::unexpected("приложение закрывается");
    {
        auto locked = state.lock();
        if (locked->server)
            return locked->server->addr.port();
    }
    // The bind runs without the lock held; the lock is taken only briefly, first to copy the files
    // state and then to store the handle.
    auto listener = bind_file_server_listener(rt.io);
    if (!listener)
        return std::unexpected(std::move(listener.error()));
    auto addr = listener_address(*listener);
    if (!addr)
        return std::unexpected(std::move(addr.error())); // the listener closes with it

    FileServerState files;
    {
        auto locked = state.lock();
        files = locked->files;
    }
    auto [sender, receiver] = make_shutdown_channel(rt.io);
    ServerTask task =
        run_file_server(rt, std::move(*listener), std::move(files), std::move(receiver));

    auto locked = state.lock();
    locked->server = ServerHandle{*addr, std::move(task), std::move(sender)};
    return addr->port();
}

void stop_server_if_idle(Guarded<ShareState>& state) {
    std::optional<ServerHandle> taken;
    {
        auto locked = state.lock();
        // Only a server with no shares left is stopped; the handle is moved out, so shutdown is
        // sent after the lock is dropped.
        if (locked->server && shares_empty(*locked->files.shares)) {
            taken = std::move(locked->server);
            locked->server.reset();
        }
    }
    if (!taken)
        return;
    taken->shutdown.send();
    // Let the task go without cancelling it: it ends once its connections have.
    taken->task = ServerTask();
}

void stop_server_now(Guarded<ShareState>& state) {
    auto locked = state.lock();
    std::optional<ServerHandle> server = std::move(locked->server);
    locked->server.reset();
    if (server) {
        server->shutdown.send();
        // Unlike stop_server_if_idle, this cancels the task at once instead of letting its
        // connections finish.
        server->task.cancel();
    }
}

} // namespace quillow
