#pragma once
// One connection's life: requests read, routed and answered in turn until it
// ends.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "file_server/connection.hpp"
#include "file_server/runtime.hpp"
#include "file_server/shares.hpp"

namespace quillow {

// Serves requests on the connection until it ends. Whatever fails inside
// (an exception included) ends this connection alone. Runs on the socket's
// executor.
boost::asio::awaitable<void> serve_session(Runtime rt, FileServerState files,
                                           std::shared_ptr<Connection> conn);

} // namespace quillow
