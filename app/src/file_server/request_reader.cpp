#include "file_server/request_reader.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

namespace quillow {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A header block starts in a buffer of this size, as most fit in it, and the
// buffer doubles while a longer one arrives.
constexpr std::size_t kFirstRead = 4 * 1024;

// What a connection's read buffer holds of limits.header_memory, given back
// when the header block has been read or refused.
class HeaderMemory {
public:
    explicit HeaderMemory(ConnectionLimits& limits) : limits_(limits) {}
    ~HeaderMemory() { limits_.give_back_header_memory(held_); }
    HeaderMemory(const HeaderMemory&) = delete;
    HeaderMemory& operator=(const HeaderMemory&) = delete;

    // Holds `capacity` bytes in all; false when limits.header_memory has no room.
    bool cover(std::size_t capacity) {
        if (capacity <= held_)
            return true;
        if (!limits_.take_header_memory(capacity - held_))
            return false;
        held_ = capacity;
        return true;
    }

private:
    ConnectionLimits& limits_;
    std::size_t held_ = 0;
};
} // namespace

RequestReader::RequestReader() {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);
}

void RequestReader::on_request_impl(http::verb m, BeastView, BeastView t, int v, error_code& ec) {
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

void RequestReader::on_response_impl(int, BeastView, int, error_code& ec) {
    ec = http::error::bad_version;
}

void RequestReader::on_field_impl(http::field f, BeastView name, BeastView value, error_code& ec) {
    // A header field over its limit is refused as a header block over its
    // own is; a trailer's is malformed.
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
        ec = header_read_ ? http::error::bad_value : http::error::header_limit;
        return;
    }
    if (f == http::field::transfer_encoding && !header_read_)
        transfer_coded_ = true;
    if (f != http::field::range || range || header_read_)
        return;
    try {
        range.emplace(value.data(), value.size());
    } catch (...) {
        ec = http::error::header_limit;
    }
}

void RequestReader::on_header_impl(error_code& ec) {
    header_read_ = true;
    // Any other last coding leaves the body's length unknown: what follows
    // cannot be told from a next request.
    if (transfer_coded_ && !chunked())
        ec = http::error::bad_transfer_encoding;
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t RequestReader::on_body_impl(BeastView body, error_code&) {
    return body.size();
}

void RequestReader::on_chunk_header_impl(std::uint64_t, BeastView, error_code&) {}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, BeastView body, error_code&) {
    return body.size();
}

void RequestReader::on_finish_impl(error_code&) {}

asio::awaitable<boost::beast::error_code> read_request_head(Connection& conn,
                                                            boost::beast::flat_buffer& buffer,
                                                            RequestReader& reader,
                                                            ConnectionLimits& limits) {
    using Clock = std::chrono::steady_clock;
    HeaderMemory memory(limits);
    if (!memory.cover(buffer.capacity()))
        co_return http::error::buffer_overflow;
    bool started = buffer.size() > 0;
    conn.watch_until(Clock::now() + (started ? limits.header_timeout : limits.idle_timeout));
    for (;;) {
        if (buffer.size() > 0) {
            boost::beast::error_code ec;
            buffer.consume(reader.put(buffer.data(), ec));
            if (ec != http::error::need_more) {
                if (ec || reader.is_header_done())
                    co_return ec;
                continue;
            }
        }
        std::size_t size = buffer.size();
        std::size_t room = buffer.max_size() - size;
        if (room == 0)
            co_return http::error::buffer_overflow;
        // The flat buffer's own growth, reckoned before it allocates.
        std::size_t want = std::min(room, std::max(buffer.capacity() - size, kFirstRead));
        if (want > buffer.capacity() - size &&
            !memory.cover(std::min(buffer.max_size(), std::max(2 * size, size + want))))
            co_return http::error::buffer_overflow;
        auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(want), use_tuple);
        if (ec == asio::error::eof)
            co_return buffer.size() == 0 ? http::error::end_of_stream
                                         : http::error::partial_message;
        if (ec)
            co_return ec;
        buffer.commit(n);
        if (!started) {
            started = true;
            conn.watch_until(Clock::now() + limits.header_timeout);
        }
    }
}

bool begins_head_request(std::string_view bytes) {
    return bytes.starts_with("HEAD ");
}

} // namespace quillow
