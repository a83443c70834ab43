/*
 * Routes a parsed request head and answers a head the parser refused. route strips an
 * absolute-form scheme and authority and splits off the query. It hands only GET or HEAD on
 * exactly "/files" to handle_files. refusal maps Beast HTTP parser errors to 400, 414 or 431 and
 * gives nothing for any other error.
 */
#include "file_server/router.hpp"

#include <algorithm>
#include <string>

#include <boost/beast/http/error.hpp>

#include "file_server/files.hpp"
#include "file_server/responses.hpp"

namespace quillow {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

Response too_large(bool request_line_complete) {
    // Returns 414 when the parser gave up before the request line ended, meaning the address
    // itself is too long. Returns 431 when the headers after the request line are too large.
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

} // namespace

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

std::optional<Response> refusal(const error_code& ec, const RequestReader& reader,
                                std::string_view unread) {
    // Errors outside the Beast HTTP category, such as socket failures, get no answer.
    if (ec.category() != http::make_error_code(http::error::bad_target).category())
        return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
        return std::nullopt;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return too_large(reader.request_line_read ||
                         unread.substr(0, kMaxHeaderBytes).find("\r\n") != unread.npos);
    return text_response(400, "некорректный запрос");
}

} // namespace quillow
