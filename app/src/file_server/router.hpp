#pragma once
// The router of a request that was read ("/files" and a not-found fallback),
// and the refusal of one that could not be read.
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "file_server/request_reader.hpp"
#include "file_server/response.hpp"
#include "file_server/runtime.hpp"
#include "file_server/shares.hpp"

namespace quillow {

// The answer to a request whose head was read whole. Runs on the
// connection's executor.
boost::asio::awaitable<Response> route(Runtime rt, FileServerState files, const RequestReader& req);

// The answer to a request that could not be read: a short text for one the
// parser refused, nothing when the peer went away or the socket failed.
// `unread`: the bytes the parser has not taken (the parser looks for the end
// of the whole header before it reads the request line).
std::optional<Response> refusal(const boost::beast::error_code& ec, const RequestReader& reader,
                                std::string_view unread);

} // namespace quillow
