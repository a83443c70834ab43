#pragma once
// Starting the local file server on demand and stopping it when no share is
// left. Lock order: docs/threads.md.
#include <cstdint>
#include <expected>
#include <string>

#include "core/guarded.hpp"
#include "core/state.hpp"
#include "file_server/runtime.hpp"

namespace quillow {

// The port of the running server; binds 127.0.0.1:0 and starts the server
// task on rt.io when none runs. Errors: "приложение закрывается" while
// exiting, "не удалось поднять HTTP-сервер: {0}" when the bind fails, the
// system's text when the local address cannot be read. Takes `state` three
// times briefly, never across the bind. Called under App::share_ops.
std::expected<std::uint16_t, std::string> start_file_server(Guarded<ShareState>& state, Runtime rt);

// When no share is left, takes the server's handle out and starts its
// graceful shutdown; nobody waits for it. Called under App::share_ops; takes
// `state`, then the shares map.
void stop_server_if_idle(Guarded<ShareState>& state);

// The exit sequence's stop: takes the server's handle out, sends its shutdown
// signal and cancels its task, shares or not. Takes `state`.
void stop_server_now(Guarded<ShareState>& state);

} // namespace quillow
