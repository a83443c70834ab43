/*
 * Collects what the router needs from one request head while the Beast parser drives these
 * callbacks. The request line fills method, target and version, and only the first Range field of
 * the header is kept. Body and chunk bytes are reported as taken and then dropped. Any allocation
 * failure becomes a parser error instead of an exception.
 */
#include "file_server/request_reader.hpp"

#include <boost/beast/http/error.hpp>

namespace quillow {

namespace http = boost::beast::http;

RequestReader::RequestReader() {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // No body limit is set because body bytes are never stored, only counted off as consumed.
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

void RequestReader::on_header_impl(error_code&) {
    header_read_ = true;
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

} // namespace quillow
