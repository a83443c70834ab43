#pragma once
// The page's own origin: a custom scheme that the web view treats as secure
// and CORS-enabled, answered from the files built into the executable.
// Pure; any thread.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/embedded.hpp"

namespace quillow::shell {

inline constexpr std::string_view PAGE_SCHEME = "quillow";
inline constexpr std::string_view PAGE_HOST = "localhost";

// The policy every page file is served with: frames of another origin and
// embedded documents do not load.
inline constexpr const char* PAGE_FRAME_POLICY = "frame-src 'self'; object-src 'none'";

// "quillow://localhost" and the address of a page file under it.
std::string page_origin();
std::string page_url(std::string_view file); // "index.html" -> ".../index.html"

// True when `uri` is a document of the page's own origin.
bool is_page_uri(std::string_view uri);

// The file served under `path` ("/main.js"), or null: a missing path is a 404.
const EmbeddedFile* find_page_file(std::span<const EmbeddedFile> files, std::string_view path);

// The Content-Type by extension; module scripts must be text/javascript.
std::string_view page_mime_type(std::string_view path);

// The file's bytes, decompressed from its Brotli stream.
std::expected<std::string, std::string> decompress_page_file(const EmbeddedFile& file);

} // namespace quillow::shell
