#include "file_server/body_send.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "file_server/connection_limits.hpp"
#include "file_server/response_head.hpp"
#include "platform/socket_send.hpp"

namespace quillow {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// File bodies up to SMALL_FILE_BYTES bytes leave with the header in one write (one
// segment on loopback, so no small tail waits for an acknowledgement): from
// the bytes read with the open, or else read on the blocking pool. Bodies up
// to COPIED_BODY that the system holds in memory are copied out and leave
// with the header too: for so few pages two copies cost less than the
// zero-copy send's page references, and the header needs no call of its own.
// The rest goes zero-copy from the file, at most SEND_FILE_CALL bytes per call.
// Only a thread's own scratch holds more than SMALL_FILE_BYTES of a response, and
// only until the send returns.
constexpr std::size_t COPIED_BODY = 64 * 1024;
constexpr std::size_t SEND_FILE_CALL = 1 << 20;
using Stall = std::chrono::milliseconds;

// Waits until the socket takes bytes again; after `stall` without, its
// operations are cancelled and the wait fails.
asio::awaitable<boost::system::error_code> wait_writable(tcp::socket& socket, Stall stall) {
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(stall);
    // The timer's handler may run after this frame is gone: it looks first.
    auto waiting = std::make_shared<bool>(true);
    timer.async_wait([&socket, waiting](boost::system::error_code ec) {
        if (ec || !*waiting)
            return;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
    *waiting = false;
    timer.cancel();
    co_return ec;
}

// One send straight to the socket's descriptor, repeated after a wait while
// the socket's buffer is full: the bytes it took, or nothing on failure.
// `attempt(fd)` returns a platform::SendResult or an error.
template <class Attempt>
asio::awaitable<std::optional<std::size_t>> send_when_writable(tcp::socket& socket, Stall stall,
                                                               Attempt attempt) {
    for (;;) {
        // The descriptor is read afresh after every wait: a close on the strand
        // while we waited frees its number for reuse by anything else.
        if (!socket.is_open())
            co_return std::nullopt;
        auto r = attempt(platform::native_socket(socket.native_handle()));
        if (!r)
            co_return std::nullopt;
        if (!r->would_block)
            co_return r->sent;
        if (co_await wait_writable(socket, stall))
            co_return std::nullopt;
    }
}

// Sends every byte of `parts` straight to the socket, without the run-time's
// write operation and the hand-over to another thread that its completion
// costs. `more`: further data follows at once.
asio::awaitable<bool> send_direct(tcp::socket& socket, Stall stall,
                                  std::span<std::string_view> parts, bool more) {
    boost::system::error_code ec;
    // Set once per connection: every setting is a system call.
    if (!socket.native_non_blocking())
        socket.native_non_blocking(true, ec);
    if (ec)
        co_return false;
    for (;;) {
        while (!parts.empty() && parts.front().empty())
            parts = parts.subspan(1);
        if (parts.empty())
            co_return true;
        // Named before it is awaited (see run_blocking).
        auto attempt = [&parts, more](platform::NativeSocket fd) {
            return platform::send_byte_parts(fd, parts, more);
        };
        std::optional<std::size_t> sent =
            co_await send_when_writable(socket, stall, std::move(attempt));
        if (!sent)
            co_return false;
        for (std::size_t left = *sent; left > 0;) {
            std::size_t n = std::min(left, parts.front().size());
            parts.front().remove_prefix(n);
            left -= n;
            if (parts.front().empty())
                parts = parts.subspan(1);
        }
    }
}

// Sends the header and the file range in pieces of SMALL_FILE_BYTES bytes read on
// the blocking pool; the header leaves together with the first piece.
asio::awaitable<bool> send_file_pieces(Runtime rt, tcp::socket& socket, const std::string& top,
                                       const FileBody& body) {
    constexpr std::size_t FILE_PIECE = SMALL_FILE_BYTES;
    std::vector<char> buf(
        static_cast<std::size_t>(std::min<std::uint64_t>(body.length, FILE_PIECE)));
    std::uint64_t offset = body.offset;
    std::uint64_t left = body.length;
    bool first = true;
    while (first || left > 0) {
        std::size_t got = 0;
        if (left > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            // What the system holds in memory is read here, without the trip.
            std::optional<std::size_t> cached =
                body.file->read_at_if_cached(offset, buf.data(), want);
            if (cached && *cached > 0) {
                got = *cached;
            } else {
                auto read_piece = [&body, &buf, offset, want] {
                    return body.file->read_at(offset, buf.data(), want);
                };
                std::optional<std::string> key = body.storage_key;
                auto read =
                    co_await run_blocking(rt.blocking, std::move(key), std::move(read_piece));
                // A file that shrank or failed mid-body: the length is already out, so cut it off.
                if (!read || *read == 0)
                    co_return false;
                got = *read;
            }
        }
        std::string_view parts[] = {first ? std::string_view(top) : std::string_view(),
                                    std::string_view(buf.data(), got)};
        if (!co_await send_direct(socket, rt.limits->send_stall_timeout, parts, left > got))
            co_return false;
        first = false;
        offset += got;
        left -= got;
    }
    co_return true;
}

// One zero-copy send of a file range made on the blocking pool, through a
// handle of the pool's own, repeated after a wait while the socket's buffer
// is full: the bytes it took, or nothing on failure.
asio::awaitable<std::optional<std::size_t>>
send_file_from_pool(Runtime rt, tcp::socket& socket, const platform::SocketHandle& pool_socket,
                    const FileBody& body, std::uint64_t offset, std::size_t want) {
    for (;;) {
        // Named before it is awaited (see run_blocking).
        auto attempt = [fd = pool_socket.get(), &body, offset, want] {
            return platform::send_file_range(fd, *body.file, offset, want);
        };
        std::optional<std::string> key = body.storage_key;
        auto r = co_await run_blocking(rt.blocking, std::move(key), std::move(attempt));
        if (!r)
            co_return std::nullopt;
        if (!r->would_block)
            co_return r->sent;
        if (!socket.is_open())
            co_return std::nullopt;
        if (co_await wait_writable(socket, rt.limits->send_stall_timeout))
            co_return std::nullopt;
    }
}

// Sends the header, then the file range straight from the file with the
// system's zero-copy send; nothing of the file is buffered here. A piece
// whose bytes the system does not hold in memory is sent from the blocking
// pool: reading slow storage must never hold a run-time thread.
asio::awaitable<bool> send_file_zero_copy(Runtime rt, tcp::socket& socket, const std::string& top,
                                          const FileBody& body) {
    std::string_view header[] = {top};
    if (!co_await send_direct(socket, rt.limits->send_stall_timeout, header, body.length > 0))
        co_return false;
    std::uint64_t offset = body.offset;
    std::uint64_t left = body.length;
    unsigned calls = 0;
    std::optional<platform::SocketHandle> pool_socket; // made when first needed
    while (left > 0) {
        // A closed connection ends the body: the pool's own handle would
        // otherwise keep sending to it.
        if (!socket.is_open())
            co_return false;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, SEND_FILE_CALL));
        std::optional<std::size_t> sent;
        if (body.file->in_memory(offset, want)) {
            // Named before it is awaited (see run_blocking).
            auto attempt = [&body, offset, want](platform::NativeSocket fd) {
                return platform::send_file_range(fd, *body.file, offset, want);
            };
            sent = co_await send_when_writable(socket, rt.limits->send_stall_timeout,
                                               std::move(attempt));
        } else {
            if (!pool_socket && socket.is_open()) {
                if (auto dup = platform::SocketHandle::duplicate(
                        platform::native_socket(socket.native_handle())))
                    pool_socket.emplace(std::move(*dup));
            }
            if (!pool_socket)
                co_return false;
            sent = co_await send_file_from_pool(rt, socket, *pool_socket, body, offset, want);
        }
        // The file shrank: the length is already out, so cut the body off.
        if (!sent || *sent == 0)
            co_return false;
        offset += *sent;
        left -= *sent;
        // A fast reader never fills the send buffer; let the strand's other work in now and then.
        if (++calls % 16 == 0)
            co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
    co_return true;
}

// Sends the header and a file range of up to COPIED_BODY bytes when the
// system holds the range in memory, read into this thread's own scratch: the
// common small download or range then allocates nothing for its bytes and
// leaves in one call. Absent when the range is not all in memory (nothing was
// sent); else whether the whole response went out. What the socket does not
// take at once is sent from the file, so that no wait holds a copy.
asio::awaitable<std::optional<bool>> send_copied_from_memory(Runtime rt, tcp::socket& socket,
                                                             const std::string& top,
                                                             const FileBody& body) {
    static thread_local char scratch[COPIED_BODY];
    auto len = static_cast<std::size_t>(body.length);
    if (len > sizeof scratch)
        co_return std::nullopt;
    std::optional<std::size_t> got = body.file->read_at_if_cached(body.offset, scratch, len);
    if (!got || *got != len)
        co_return std::nullopt;
    boost::system::error_code ec;
    if (!socket.native_non_blocking())
        socket.native_non_blocking(true, ec);
    if (ec || !socket.is_open())
        co_return false;
    std::string_view parts[] = {top, std::string_view(scratch, len)};
    auto r =
        platform::send_byte_parts(platform::native_socket(socket.native_handle()), parts, false);
    if (!r)
        co_return false;
    std::size_t sent = r->would_block ? 0 : r->sent;
    if (sent == top.size() + len)
        co_return true;
    std::string top_rest = sent < top.size() ? top.substr(sent) : std::string();
    std::size_t body_sent = sent > top.size() ? sent - top.size() : 0;
    FileBody rest{
        body.file, body.offset + body_sent, body.length - body_sent, {}, body.storage_key};
    co_return co_await send_file_zero_copy(rt, socket, top_rest, rest);
}

asio::awaitable<bool> send_stream_body(tcp::socket& socket, Stall stall, BodyStream& stream,
                                       bool chunked) {
    unsigned sent_chunks = 0;
    for (;;) {
        BodyStream::Next next = co_await stream.next();
        if (next.error)
            co_return false;
        if (!next.chunk)
            break;
        if (next.chunk->empty())
            continue;
        char size_line[24];
        int len =
            chunked ? std::snprintf(size_line, sizeof size_line, "%zx\r\n", next.chunk->size()) : 0;
        std::string_view parts[] = {std::string_view(size_line, static_cast<std::size_t>(len)),
                                    *next.chunk, chunked ? "\r\n" : ""};
        if (!co_await send_direct(socket, stall, parts, true))
            co_return false;
        stream.recycle(std::move(*next.chunk));
        // Chunks that are always ready never wait; let the strand's other work in now and then.
        if (++sent_chunks % 16 == 0)
            co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
    std::string_view end[] = {chunked ? "0\r\n\r\n" : ""};
    co_return co_await send_direct(socket, stall, end, false);
}

} // namespace

// Writes the whole response. False when the connection must be dropped.
asio::awaitable<bool> send_response(Runtime rt, tcp::socket& socket, Response r, bool head,
                                    bool http11, bool& closing) {
    bool is_stream = std::holds_alternative<std::shared_ptr<BodyStream>>(r.body);
    bool chunked = false;
    if (is_stream && !head && !has_header(r, "Content-Length")) {
        // HTTP/1.0 has no chunked coding: the end of the connection ends the body.
        if (http11)
            chunked = true;
        else
            closing = true;
    }
    std::string top = status_line_and_headers(r, chunked, closing);
    Stall stall = rt.limits->send_stall_timeout;
    if (head) {
        std::string_view parts[] = {top};
        co_return co_await send_direct(socket, stall, parts, false);
    }
    if (auto* text = std::get_if<std::string>(&r.body)) {
        std::string_view parts[] = {top, *text};
        co_return co_await send_direct(socket, stall, parts, false);
    }
    if (auto* file = std::get_if<FileBody>(&r.body)) {
        if (file->length <= SMALL_FILE_BYTES && file->offset + file->length <= file->head.size()) {
            std::string_view parts[] = {top, std::string_view(file->head)
                                                 .substr(static_cast<std::size_t>(file->offset),
                                                         static_cast<std::size_t>(file->length))};
            co_return co_await send_direct(socket, stall, parts, false);
        }
        if (file->length <= COPIED_BODY) {
            if (auto done = co_await send_copied_from_memory(rt, socket, top, *file))
                co_return *done;
            if (file->length <= SMALL_FILE_BYTES)
                co_return co_await send_file_pieces(rt, socket, top, *file);
        }
        co_return co_await send_file_zero_copy(rt, socket, top, *file);
    }
    std::string_view parts[] = {top};
    if (!co_await send_direct(socket, stall, parts, is_stream))
        co_return false;
    if (auto* stream = std::get_if<std::shared_ptr<BodyStream>>(&r.body))
        co_return co_await send_stream_body(socket, stall, **stream, chunked);
    co_return true;
}

} // namespace quillow
