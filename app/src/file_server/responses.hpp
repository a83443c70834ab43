#pragma once
// The small builders every answer of the file server is made of: plain-text
// errors, the five error pages, the page head and style that error pages and
// browse pages begin with, HTML escaping and the download name header.
// All pure and thread-safe; none can fail.
#include <cstddef>
#include <string>
#include <string_view>

#include "file_server/response.hpp"

namespace quillow {

// The document start up to and including "<title>" (134 bytes).
extern const std::string_view PAGE_HEAD;
// The style element shared by the error pages and the browse pages (985 bytes).
extern const std::string_view PAGE_STYLE;
// The security headers every HTML page carries.
inline constexpr std::string_view PAGE_CSP =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'self'";

enum class ErrorPageKind { IncompleteLink, LinkInactive, BrowserDisabled, Unavailable, NotFound };

// status, Content-Type "text/plain; charset=utf-8", the message as the body.
// The server adds Content-Length.
Response text_response(unsigned status, std::string message);

// The Content-Disposition value for a download name (ASCII).
std::string content_disposition(std::string_view name);

// Escapes " & ' < > for HTML text and attribute values.
std::string escape_html(std::string_view text);
// escape_html(text) appended to `out`, without a string of its own.
void append_escaped_html(std::string& out, std::string_view text);
// The most bytes one byte of text escapes to.
inline constexpr std::size_t MAX_ESCAPED_HTML = 6;
// escape_html(text) written at `out`, which has room for MAX_ESCAPED_HTML
// bytes per byte of text; returns the end of what it wrote.
char* write_escaped_html(char* out, std::string_view text);

// The 404 page of the kind, headers in their fixed order, Content-Length included.
Response error_page_response(ErrorPageKind kind);

// The answer to every path other than "/files".
Response handle_unknown_path();

} // namespace quillow
