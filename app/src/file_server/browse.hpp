#pragma once
// The browse pages (one shared folder, or all shares), the listing of one
// folder and the bounded folder-size walk with its size text. Everything runs
// synchronously on the calling thread and takes no lock of its own; every
// function is safe to call from several threads at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_server/path_safety.hpp"
#include "file_server/response.hpp"
#include "file_server/shares.hpp"

namespace quillow {

// Entries that one folder listing examines; also the number in the truncation note.
inline constexpr std::size_t LISTING_LIMIT = 2000;
// Directory entries that all size walks of one page (or one share list) may read.
inline constexpr std::uint64_t SIZE_WALK_BUDGET = 10000;

struct SizeInfo {
    bool walked = false;     // bytes is a folder walk's total, not one file's length
    bool complete = true;    // the walk saw everything (meaningful when walked)
    std::uint64_t bytes = 0; // saturates instead of wrapping
    bool operator==(const SizeInfo&) const = default;
};

struct ListingEntry {
    std::string name;
    std::string href;
    std::string value; // sent back as `sel`
    SizeInfo size;
    bool is_dir = false;
};

// Total length of what lies below `start`, depth first, reading at most
// `budget` entries and lowering it by what it read. `root` is the share's
// canonical path, against which links are checked; `rel` is `start` relative
// to it ("" for the share itself). A link that leads outside the share is not
// counted, whether it names a folder or a file; nor is `start` when it no
// longer lies inside the share. Never fails.
SizeInfo folder_size(const std::filesystem::path& root, const std::filesystem::path& start,
                     std::string_view rel, std::uint64_t& budget);

// "0 Б", "1.5 КБ", "≥ 4.9 КБ", "много". Pure.
std::string size_text(const SizeInfo& size);

struct FolderListing {
    std::vector<ListingEntry> entries; // display order
    bool truncated = false;
};

// The rows of the folder `dir` of `share` (opened and checked by
// open_under_root, and listed through that handle); `path` is the query's path
// as it came (possibly empty). Unreadable, hidden, non-UTF-8 entries, names
// that a link may not hold, links out of the share and what is neither a
// regular file nor a folder are left out; a folder that cannot be listed
// lists as empty.
FolderListing list_folder(const Share& share, std::string_view path, const Resolved& dir,
                          std::uint64_t& budget);

// One row per share, in the order given (the order of sorted_shares).
std::vector<ListingEntry> list_browser_entries(const std::vector<Share>& shares,
                                               std::uint64_t& budget);

// Folders first, then by lower-cased name, byte-wise. Pure.
bool listing_order(const ListingEntry& a, const ListingEntry& b);
// Stable sort with listing_order.
void sort_listing(std::vector<ListingEntry>& entries);

// Percent-encodes every byte but ASCII letters, digits and "-._~". Pure.
std::string encode_url_component(std::string_view text);
// encode_url_component of each "/"-separated piece, slashes kept. Pure.
std::string encode_url_path(std::string_view text);

// The link to the parent of `path` inside the share `id`. Pure.
std::string back_link(std::string_view id, std::string_view path);

// The whole page as one string; every dynamic text is escaped here. Pure.
std::string render_browse_page(std::string_view title, const std::optional<std::string>& back,
                               const std::optional<std::string>& zip,
                               const std::optional<std::string>& hidden_id,
                               std::string_view hidden_path,
                               const std::vector<ListingEntry>& entries, bool truncated);

// 200 with the page and the headers of every HTML page, no Cache-Control.
Response html_response(std::string page);

// The page of a shared folder (or a folder inside it) at the query's `path`,
// `dir` being that folder resolved. Synchronous file-system work.
Response folder_page(const Share& share, const std::string& path, const Resolved& dir);

// The page of all shares for the browse id `id`. Takes the shares map's lock
// briefly, then walks without it.
Response all_shares_page(SharesMap& shares, const std::string& id);

} // namespace quillow
