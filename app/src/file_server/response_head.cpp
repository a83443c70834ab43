/*
 * Writes a Response head for HTTP/1.1: the status line, the response's own fields in order, then
 * the fields derived from the body and the connection. known_length gives Content-Length from the
 * body alternative. A streamed body has no known length, so no Content-Length is written for it.
 */
#include "file_server/response_head.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace quillow {

namespace http = boost::beast::http;

namespace {

// The length of each body alternative: none is 0, a string is its size, and a FileBody is its
// range length. A BodyStream's length is unknown before it ends.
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

} // namespace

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
    // A handler's own Content-Length, in any letter case, wins. Error pages, for example, already
    // set one.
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

} // namespace quillow
