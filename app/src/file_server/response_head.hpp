#pragma once
// The status line and header fields of a response as they go on the wire.
#include <string>
#include <string_view>

#include "file_server/response.hpp"

namespace quillow {

// Whether `r` carries a field of that name, in any case.
bool has_header(const Response& r, std::string_view name);

// The response's head up to and including its blank line: its own fields in
// order, then Content-Length when it sets none and its length is known,
// "Transfer-Encoding: chunked" when `chunked`, "Connection: close" when
// `closing`.
std::string status_line_and_headers(const Response& r, bool chunked, bool closing);

} // namespace quillow
