#pragma once
// ZIP requests: the complete member list of an archive is collected (with
// every limit checked, every file opened once, the downloads counted) before
// a single byte is sent, so every refusal is an ordinary HTTP error.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "archive/zip_writer.hpp"
#include "file_server/response.hpp"
#include "file_server/runtime.hpp"
#include "file_server/selection.hpp"
#include "file_server/shares.hpp"

namespace quillow {

inline constexpr std::uint64_t MAX_ZIP_ENTRIES = 65000;
inline constexpr std::uint64_t MAX_WALKED_ENTRIES = 200000;
// The ZIP name field has 16 bits.
inline constexpr std::size_t MAX_ZIP_NAME_BYTES = 65535;

// Counters of one request, shared by all its items.
struct ZipCounters {
    std::uint64_t entries = 0;   // members accepted so far
    std::uint64_t walked = 0;    // directory entries read by all walks
    std::uint64_t estimate = 22; // upper bound of the archive's size; starts with the end record
};

// Answers a ZIP request: the refusal of its selection, a refusal of the
// collection, or status 200 with the archive streamed while it is written.
// Runs on the connection's coroutine; the collection (awaited) runs on the
// blocking pool, the writer (not awaited) on a thread of its own.
boost::asio::awaitable<Response> zip_response(Runtime rt, ZipRequest request);

// The members of the archive in their final order, or (status, message).
// Counts one download per share as soon as its first item is collected.
// Blocking: runs on the blocking pool.
std::expected<std::vector<ZipEntry>, SelectionError>
collect_zip_entries(std::vector<SelectedItem> items, const FileServerState& state);

// True when the item's path is new (it is then remembered); paths are
// compared component by component.
bool dedup_selection(std::vector<std::filesystem::path>& seen, const SelectedItem& item);

// Counts one file member: its name of `name_len` bytes and `size` bytes of data.
std::expected<void, SelectionError> account_zip_file(ZipCounters& counters, std::size_t name_len,
                                                     std::uint64_t size);
// Counts one folder member named `name_len` bytes, without its trailing "/".
std::expected<void, SelectionError> account_zip_folder(ZipCounters& counters, std::size_t name_len);

// One child of a walked folder with its sort key.
struct WalkChild {
    std::filesystem::path::string_type path; // native path text
    std::string name;
    std::string lowered; // full Unicode lower-casing of `name`
    bool is_link = false;
};

// Entries that are not links first, then the lower-cased names byte by byte.
bool walk_child_order(const WalkChild& a, const WalkChild& b);

} // namespace quillow
