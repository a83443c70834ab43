#pragma once
// The reader of one request's head, with the limits every request is held to.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/optional.hpp>

namespace quillow {

// The largest request our own pages make is the browse form with 200 ticked
// names of 255 bytes, every byte written as %XX (about 160 KiB), plus the
// folder's path and a browser's usual fields.
inline constexpr std::size_t kMaxHeaderBytes = 192 * 1024;
// No field of ours is anywhere near this; a longer line is malformed.
inline constexpr std::size_t kMaxFieldBytes = 64 * 1024;
// The parser bounds the header but not a chunk line or the trailer: the read
// buffer does.
inline constexpr std::size_t kMaxReadBuffer = kMaxHeaderBytes + 64 * 1024;

// Reads one request: what the router needs of its head; the body is dropped
// as it arrives, other fields and the trailer are not kept. No callback may
// throw: an exception inside a read would escape the run-time and end the
// whole process, so each failure becomes an error of this request instead.
class RequestReader final : public boost::beast::http::basic_parser<true> {
public:
    RequestReader();

    boost::beast::http::verb method = boost::beast::http::verb::unknown;
    std::string target;
    int version = 11;
    std::optional<std::string> range; // the first Range field
    bool request_line_read = false;

private:
    using error_code = boost::beast::error_code;
    using BeastView = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb m, BeastView, BeastView t, int v,
                         error_code& ec) override;
    void on_response_impl(int, BeastView, int, error_code& ec) override;
    void on_field_impl(boost::beast::http::field f, BeastView name, BeastView value,
                       error_code& ec) override;
    void on_header_impl(error_code&) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override;
    std::size_t on_body_impl(BeastView body, error_code&) override;
    void on_chunk_header_impl(std::uint64_t, BeastView, error_code&) override;
    std::size_t on_chunk_body_impl(std::uint64_t, BeastView body, error_code&) override;
    void on_finish_impl(error_code&) override;

    bool header_read_ = false; // fields after it are the trailer's
};

} // namespace quillow
