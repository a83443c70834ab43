#pragma once
// The collection of an archive: its complete member list, with every limit
// checked, every file opened once and the downloads counted, before a single
// byte is written, so that every refusal can still be an ordinary answer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_writer.hpp"
#include "platform/file.hpp"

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

// One item of a selection.
struct SelectedItem {
    std::filesystem::path root; // the share's canonical path; link checks are made under it
    std::filesystem::path path; // canonical path of the item
    std::string rel;  // relative to root, "/"-separated as requested; empty for a whole share
    std::string name; // member name of a file, top folder name of a folder
    std::optional<std::string> share_id;
    bool is_dir = false;
};

// Why the collection refused the archive, with the visitor's text.
struct ZipRefusal {
    enum class Kind {
        Selection, // nothing to archive, or a selected item is not what was selected
        Limit,     // a limit of the format or of the service
        Locked,    // a file is there but cannot be opened for reading
    };
    Kind kind = Kind::Selection;
    std::string message;
};

// What the collection asks of the shares it walks.
struct ZipWalkRules {
    // True for an entry that a share never shows, by its name and the name
    // lower-cased: a hidden name, or one that cannot be a part of a path.
    std::function<bool(std::string_view name, std::string_view lowered)> leaves_out;
    // The canonical path of an object already open, when it lies inside
    // `root` (a share's canonical path) as the share's rules see it.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& root,
                                                       const platform::File& opened)>
        checked_under_root;
    // Counts one download of the share with this id.
    std::function<void(const std::string& share_id)> count_download;
};

// The members of the archive in their final order, or the refusal. Only
// regular files and folders become members. Counts one download per share as
// soon as its first item is collected. Blocking: runs on the blocking pool.
std::expected<std::vector<ZipEntry>, ZipRefusal>
collect_zip_entries(std::vector<SelectedItem> items, const ZipWalkRules& rules);

// True when the item's path is new (it is then remembered); paths are
// compared component by component.
bool dedup_selection(std::vector<std::filesystem::path>& seen, const SelectedItem& item);

// Counts one file member: its name of `name_len` bytes and `size` bytes of data.
std::expected<void, ZipRefusal> account_zip_file(ZipCounters& counters, std::size_t name_len,
                                                 std::uint64_t size);
// Counts one folder member named `name_len` bytes, without its trailing "/".
std::expected<void, ZipRefusal> account_zip_folder(ZipCounters& counters, std::size_t name_len);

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
