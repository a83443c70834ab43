#pragma once
// The ZIP route of /files: a selection is collected on the blocking pool, and
// an accepted archive is answered at once with a body that the archive
// writer fills while it is sent.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "archive/chunk_channel.hpp"
#include "file_server/response.hpp"
#include "file_server/runtime.hpp"
#include "file_server/selection.hpp"

namespace quillow {

// Answers a ZIP request: the refusal of its selection, a refusal of the
// collection (400 or 413 with its text), 500 when the collection could not
// run, or status 200 with the archive streamed while rt.zip_writers writes
// it. Runs on the connection's coroutine.
boost::asio::awaitable<Response> zip_response(Runtime rt, ZipRequest request);

// The share's rules for the collection's walk (names it never shows, what
// lies inside it) and its download counter.
ZipWalkRules zip_walk_rules(FileServerState state);

// The response body over the channel's receiving end: each chunk as it comes,
// the end when the writer is done. Dropping it stops the writer at its next
// chunk. Polled by the connection's coroutine.
std::shared_ptr<BodyStream> zip_body_stream(ChunkReceiver receiver);

} // namespace quillow
