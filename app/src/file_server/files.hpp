#pragma once
// The /files interface: query and selection parsing, byte ranges, download
// counting, the two selection builders and the handler itself.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "file_server/response.hpp"
#include "file_server/runtime.hpp"
#include "file_server/selection.hpp"
#include "file_server/shares.hpp"

namespace quillow {

inline constexpr std::size_t MAX_SELECTED_ITEMS = 200;

struct FilesQuery {
    std::optional<std::string> id;
    std::optional<std::string> path;
    std::optional<std::string> zip;
};

// Form-decodes the raw query (the text after "?"; absent: every field absent).
// Error: "duplicate field `{key}`" for a repeated id, path or zip. Pure.
std::expected<FilesQuery, std::string> parse_files_query(std::optional<std::string_view> query);

// The non-empty `sel` values of the raw query, in order (the key is matched
// undecoded). Errors: the Russian texts for invalid UTF-8 and for more than
// MAX_SELECTED_ITEMS values. Pure.
std::expected<std::vector<std::string>, std::string>
selected_values(std::optional<std::string_view> query);

struct RangeRequest {
    enum class Kind { Ignore, Partial, Unsatisfiable };
    Kind kind = Kind::Ignore;
    std::uint64_t start = 0; // Partial only; both inclusive, start <= end < size
    std::uint64_t end = 0;
    bool operator==(const RangeRequest&) const = default;
};

// One "bytes=" range of a Range header value against a file of `size` bytes. Pure.
RangeRequest parse_range(std::optional<std::string_view> value, std::uint64_t size);

// Adds one download to the share with this id, if it is still shared. Any
// thread; takes the shares map's lock alone.
void count_download(SharesMap& shares, const std::string& id);

// The items that `values` name inside the shared folder at the query's `path`
// (empty at the share's top). Synchronous file-system access on the caller's
// thread; the first bad value ends it with (400, text). A value that names
// neither a regular file nor a folder is left out.
Selection resolve_folder_selection(const Share& share, std::string_view path,
                                   const std::vector<std::string>& values);

// The shares that `values` name by id, for the page of all shares.
Selection resolve_share_selection(SharesMap& shares, const std::vector<std::string>& values);

// Answers GET (and HEAD) /files. `query` is the raw text after "?", absent
// when the target has none; `range` is the request's first Range header.
// Runs on the connection's executor; file opens, metadata and reads of the
// body go to the blocking pool.
boost::asio::awaitable<Response> handle_files(Runtime rt, FileServerState state,
                                              std::optional<std::string> query,
                                              std::optional<std::string> range);

} // namespace quillow
