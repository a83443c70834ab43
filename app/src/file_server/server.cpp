#include "file_server/server.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "file_server/files.hpp"
#include "file_server/responses.hpp"
#include "platform/os_error.hpp"
#include "platform/socket_send.hpp"

namespace quillow {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// File bodies up to kSmallBody bytes leave with the header in one write (one
// segment on loopback, so no small tail waits for an acknowledgement): from
// the bytes read with the open, or else read on the blocking pool. Bodies up
// to kCopiedBody that the system holds in memory are copied out and leave
// with the header too: for so few pages two copies cost less than the
// zero-copy send's page references, and the header needs no call of its own.
// The rest goes zero-copy from the file, at most kSendFileCall bytes per call.
// Only a thread's own scratch holds more than kSmallBody of a response, and
// only until the send returns.
constexpr std::size_t kSmallBody = SMALL_FILE_BYTES;
constexpr std::size_t kCopiedBody = 64 * 1024;
constexpr std::size_t kSendFileCall = 1 << 20;
// The largest request our own pages make is the browse form with 200 ticked
// names of 255 bytes, every byte written as %XX (about 160 KiB), plus the
// folder's path and a browser's usual fields.
constexpr std::size_t kMaxHeaderBytes = 192 * 1024;
// No field of ours is anywhere near this; a longer line is malformed.
constexpr std::size_t kMaxFieldBytes = 64 * 1024;
// The parser bounds the header but not a chunk line or the trailer: the read
// buffer does.
constexpr std::size_t kMaxReadBuffer = kMaxHeaderBytes + 64 * 1024;
// After a refusal, what the peer still sends is read and dropped for a while,
// so that our close does not reset the connection before the answer is read.
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr auto kDrainTime = std::chrono::seconds(5);
// A failed accept (out of descriptors) fails again at once: wait a little.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// The cancelled accept ends within moments; the bound only keeps a stop from
// hanging on a run-time that no longer runs.
constexpr auto kAcceptSettle = std::chrono::seconds(2);
} // namespace

// `timer` and `fired` are touched on `strand` only.
struct ShutdownChannel : std::enable_shared_from_this<ShutdownChannel> {
    explicit ShutdownChannel(asio::any_io_executor io)
        : strand(asio::make_strand(io)), timer(strand, asio::steady_timer::time_point::max()) {}

    void fire() {
        std::function<void()> hook;
        {
            std::lock_guard lock(hook_mutex);
            hook = std::exchange(on_send, nullptr);
        }
        // The listener closes before send() returns, so the port refuses at once.
        if (hook)
            hook();
        asio::post(strand, [self = shared_from_this()] {
            self->fired = true;
            self->timer.cancel();
        });
    }

    Strand strand;
    asio::steady_timer timer;
    bool fired = false;
    std::mutex hook_mutex;
    std::function<void()> on_send; // set by the server task
};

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

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_channel(asio::any_io_executor io) {
    auto channel = std::make_shared<ShutdownChannel>(io);
    ShutdownSender sender([weak = std::weak_ptr<ShutdownChannel>(channel)] {
        if (auto c = weak.lock())
            c->fire();
    });
    return {std::move(sender), ShutdownReceiver(std::move(channel))};
}

asio::awaitable<void> server_shutdown_signal(ShutdownReceiver receiver) {
    ShutdownChannel& c = *receiver.channel();
    while (!c.fired)
        co_await c.timer.async_wait(use_tuple);
}

namespace {

// One accepted connection. Everything but `id` lives on the socket's strand.
struct Connection {
    explicit Connection(tcp::socket s, std::uint64_t i) : socket(std::move(s)), id(i) {}
    tcp::socket socket;
    const std::uint64_t id;
    bool busy = false;     // a request has been read and its response is not yet sent
    bool draining = false; // no further request is read
};

// The open connections of one server. Its connections and its task's handle
// hold it, not the server: a server that stopped accepting may go while they
// still run on their lanes, and a cancel must still reach them then.
struct ConnectionSet {
    // Closes the connection at once, or after its response when `graceful`.
    static void close_connection(const std::shared_ptr<Connection>& conn, bool graceful) {
        asio::post(conn->socket.get_executor(), [conn, graceful] {
            conn->draining = true;
            if (graceful && conn->busy)
                return;
            boost::system::error_code ec;
            conn->socket.shutdown(tcp::socket::shutdown_both, ec);
            conn->socket.close(ec);
        });
    }

    // Takes no more connections and tells every one to end. Any thread.
    void stop(bool graceful) {
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            for (auto& [id, weak] : conns)
                if (auto c = weak.lock())
                    open.push_back(std::move(c));
        }
        for (auto& c : open)
            close_connection(c, graceful);
    }

    // False once stopped: the caller closes the connection itself.
    bool add(const std::shared_ptr<Connection>& conn) {
        std::lock_guard lock(mutex);
        if (stopping)
            return false;
        conns.emplace(conn->id, conn);
        return true;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex);
        conns.erase(id);
    }

    std::mutex mutex;
    bool stopping = false;
    std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> conns;
};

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

Response too_large(bool request_line_complete) {
    if (!request_line_complete)
        return text_response(414, "слишком длинный адрес запроса");
    return text_response(431, "слишком большие заголовки запроса");
}

struct Target {
    std::string_view path;
    std::optional<std::string> query;
};

Target split_target(std::string_view target) {
    // An absolute-form target still routes by its path.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), target.begin(), [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
            })) {
            std::size_t slash = target.find_first_of("/?", scheme.size());
            target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
            break;
        }
    }
    Target t;
    std::size_t q = target.find('?');
    t.path = target.substr(0, q);
    if (q != std::string_view::npos)
        t.query = std::string(target.substr(q + 1));
    return t;
}

using boost::beast::error_code;
using BeastView = boost::beast::string_view;

// Reads one request: what the router needs of its head; the body is dropped
// as it arrives, other fields and the trailer are not kept. No callback may
// throw: an exception inside a read would escape the run-time and end the
// whole process, so each failure becomes an error of this request instead.
class RequestReader final : public http::basic_parser<true> {
public:
    RequestReader() {
        header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
        body_limit(boost::none);
    }

    http::verb method = http::verb::unknown;
    std::string target;
    int version = 11;
    std::optional<std::string> range; // the first Range field
    bool request_line_read = false;

private:
    void on_request_impl(http::verb m, BeastView, BeastView t, int v, error_code& ec) override {
        try {
            target.assign(t.data(), t.size());
        } catch (...) {
            ec = http::error::header_limit;
            return;
        }
        method = m;
        version = v;
        request_line_read = true;
    }
    void on_response_impl(int, BeastView, int, error_code& ec) override {
        ec = http::error::bad_version;
    }
    void on_field_impl(http::field f, BeastView name, BeastView value, error_code& ec) override {
        if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
            ec = http::error::bad_value;
            return;
        }
        if (f != http::field::range || range || header_read_)
            return;
        try {
            range.emplace(value.data(), value.size());
        } catch (...) {
            ec = http::error::header_limit;
        }
    }
    void on_header_impl(error_code&) override { header_read_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(BeastView body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, BeastView, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, BeastView body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    bool header_read_ = false; // fields after it are the trailer's
};

asio::awaitable<Response> route(Runtime rt, FileServerState files, const RequestReader& req) {
    Target t = split_target(req.target);
    if (t.path != "/files")
        co_return handle_unknown_path();
    if (req.method != http::verb::get && req.method != http::verb::head) {
        Response r;
        r.status = 405;
        r.headers.emplace_back("Allow", "GET,HEAD");
        co_return r;
    }
    std::optional<std::string> range = req.range;
    co_return co_await handle_files(rt, std::move(files), std::move(t.query), std::move(range));
}

// The answer to a request that could not be read: a short text for one the
// parser refused, nothing when the peer went away or the socket failed.
// `unread`: the bytes the parser has not taken (the parser looks for the end
// of the whole header before it reads the request line).
std::optional<Response> refusal(const error_code& ec, const RequestReader& reader,
                                std::string_view unread) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category())
        return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
        return std::nullopt;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return too_large(reader.request_line_read ||
                         unread.substr(0, kMaxHeaderBytes).find("\r\n") != unread.npos);
    return text_response(400, "некорректный запрос");
}

std::optional<std::uint64_t> known_length(const Response& r) {
    struct Visitor {
        std::optional<std::uint64_t> operator()(const std::monostate&) const { return 0; }
        std::optional<std::uint64_t> operator()(const std::string& s) const { return s.size(); }
        std::optional<std::uint64_t> operator()(const FileBody& f) const { return f.length; }
        std::optional<std::uint64_t> operator()(const std::shared_ptr<BodyStream>&) const {
            return std::nullopt;
        }
    };
    return std::visit(Visitor{}, r.body);
}

bool has_header(const Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (boost::beast::iequals(k, name))
            return true;
    return false;
}

std::string status_line_and_headers(const Response& r, bool chunked, bool closing) {
    // One allocation for the whole head: it is built for every response.
    std::size_t size = 128;
    for (const auto& [k, v] : r.headers)
        size += k.size() + v.size() + 4;
    std::string out;
    out.reserve(size);
    char number[24];
    out += "HTTP/1.1 ";
    out.append(number, std::to_chars(number, number + sizeof number, r.status).ptr);
    out += ' ';
    auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [k, v] : r.headers) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (!has_header(r, "Content-Length")) {
        if (auto n = known_length(r)) {
            out += "Content-Length: ";
            out.append(number, std::to_chars(number, number + sizeof number, *n).ptr);
            out += "\r\n";
        }
    }
    if (chunked)
        out += "Transfer-Encoding: chunked\r\n";
    if (closing)
        out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

// One send straight to the socket's descriptor, repeated after a wait while
// the socket's buffer is full: the bytes it took, or nothing on failure.
// `attempt(fd)` returns a platform::SendResult or an error.
template <class Attempt>
asio::awaitable<std::optional<std::size_t>> send_when_writable(tcp::socket& socket,
                                                               Attempt attempt) {
    boost::system::error_code ec;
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
        std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
        if (ec)
            co_return std::nullopt;
    }
}

// Sends every byte of `parts` straight to the socket, without the run-time's
// write operation and the hand-over to another thread that its completion
// costs. `more`: further data follows at once.
asio::awaitable<bool> send_direct(tcp::socket& socket, std::span<std::string_view> parts,
                                  bool more) {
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
        std::optional<std::size_t> sent = co_await send_when_writable(socket, std::move(attempt));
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

// Sends the header and the file range in pieces of kSmallBody bytes read on
// the blocking pool; the header leaves together with the first piece.
asio::awaitable<bool> send_file_pieces(Runtime rt, tcp::socket& socket, const std::string& top,
                                       const FileBody& body) {
    constexpr std::size_t kFilePiece = kSmallBody;
    std::vector<char> buf(
        static_cast<std::size_t>(std::min<std::uint64_t>(body.length, kFilePiece)));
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
        if (!co_await send_direct(socket, parts, left > got))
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
    boost::system::error_code ec;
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
        std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
        if (ec)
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
    if (!co_await send_direct(socket, header, body.length > 0))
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
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendFileCall));
        std::optional<std::size_t> sent;
        if (body.file->in_memory(offset, want)) {
            // Named before it is awaited (see run_blocking).
            auto attempt = [&body, offset, want](platform::NativeSocket fd) {
                return platform::send_file_range(fd, *body.file, offset, want);
            };
            sent = co_await send_when_writable(socket, std::move(attempt));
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

// Sends the header and a file range of up to kCopiedBody bytes when the
// system holds the range in memory, read into this thread's own scratch: the
// common small download or range then allocates nothing for its bytes and
// leaves in one call. Absent when the range is not all in memory (nothing was
// sent); else whether the whole response went out. What the socket does not
// take at once is sent from the file, so that no wait holds a copy.
asio::awaitable<std::optional<bool>> send_copied_from_memory(Runtime rt, tcp::socket& socket,
                                                             const std::string& top,
                                                             const FileBody& body) {
    static thread_local char scratch[kCopiedBody];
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

asio::awaitable<bool> send_stream_body(tcp::socket& socket, BodyStream& stream, bool chunked) {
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
        if (!co_await send_direct(socket, parts, true))
            co_return false;
        stream.recycle(std::move(*next.chunk));
        // Chunks that are always ready never wait; let the strand's other work in now and then.
        if (++sent_chunks % 16 == 0)
            co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
    std::string_view end[] = {chunked ? "0\r\n\r\n" : ""};
    co_return co_await send_direct(socket, end, false);
}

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
    if (head) {
        std::string_view parts[] = {top};
        co_return co_await send_direct(socket, parts, false);
    }
    if (auto* text = std::get_if<std::string>(&r.body)) {
        std::string_view parts[] = {top, *text};
        co_return co_await send_direct(socket, parts, false);
    }
    if (auto* file = std::get_if<FileBody>(&r.body)) {
        if (file->length <= kSmallBody && file->offset + file->length <= file->head.size()) {
            std::string_view parts[] = {top, std::string_view(file->head)
                                                 .substr(static_cast<std::size_t>(file->offset),
                                                         static_cast<std::size_t>(file->length))};
            co_return co_await send_direct(socket, parts, false);
        }
        if (file->length <= kCopiedBody) {
            if (auto done = co_await send_copied_from_memory(rt, socket, top, *file))
                co_return *done;
            if (file->length <= kSmallBody)
                co_return co_await send_file_pieces(rt, socket, top, *file);
        }
        co_return co_await send_file_zero_copy(rt, socket, top, *file);
    }
    std::string_view parts[] = {top};
    if (!co_await send_direct(socket, parts, is_stream))
        co_return false;
    if (auto* stream = std::get_if<std::shared_ptr<BodyStream>>(&r.body))
        co_return co_await send_stream_body(socket, **stream, chunked);
    co_return true;
}

// After a refusal: our answer is out and our side is shut. Reads and drops
// what the peer still sends, within bounds, then returns.
asio::awaitable<void> drain(std::shared_ptr<Connection> conn) {
    asio::steady_timer deadline(conn->socket.get_executor());
    deadline.expires_after(kDrainTime);
    deadline.async_wait([weak = std::weak_ptr<Connection>(conn)](boost::system::error_code ec) {
        if (auto c = weak.lock(); c && !ec) {
            boost::system::error_code ignored;
            c->socket.cancel(ignored);
        }
    });
    char scratch[8192];
    for (std::size_t total = 0; total < kDrainBytes;) {
        auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec)
            break;
        total += n;
    }
}

// Serves requests on the connection until it ends. Whatever fails inside
// (an exception included) ends this connection alone.
asio::awaitable<void> serve_session(Runtime rt, FileServerState files,
                                    std::shared_ptr<Connection> conn) {
    bool refused = false;
    try {
        boost::beast::flat_buffer buffer(kMaxReadBuffer);
        for (;;) {
            RequestReader reader;
            auto [ec, n] =
                co_await http::async_read_header(conn->socket, buffer, reader, use_tuple);
            if (!ec && n > kMaxHeaderBytes)
                ec = http::error::header_limit;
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
                    bool head = reader.request_line_read && reader.method == http::verb::head;
                    refused = co_await send_response(rt, conn->socket, std::move(*answer), head,
                                                     /*http11=*/true, closing);
                }
                break;
            }

            bool http11 = reader.version >= 11;
            bool head = reader.method == http::verb::head;
            bool closing = !http11 || !reader.keep_alive() || conn->draining;
            Response response = co_await route(rt, files, reader);
            bool sent = co_await send_response(rt, conn->socket, std::move(response), head, http11,
                                               closing);
            conn->busy = false;
            if (!sent || closing || conn->draining)
                break;
        }
    } catch (...) {
        refused = false;
    }
    conn->busy = false;
    boost::system::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (refused && conn->socket.is_open() && !conn->draining)
        co_await drain(conn);
    conn->socket.close(ignored);
}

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

asio::awaitable<void> serve_connected_socket(Runtime rt, FileServerState files,
                                             tcp::socket socket) {
    auto conn = std::make_shared<Connection>(std::move(socket), 0);
    co_await serve_session(rt, std::move(files), std::move(conn));
}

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
