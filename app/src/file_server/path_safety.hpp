#pragma once
// Which things on disk a request may reach inside a share. No state, no
// errors: a refusal is an absent path. Thread-safe.
//
// A check by path and a later open of that path may meet two different
// objects when something is renamed in between, so the check is made on an
// open object (its final path) and the caller reads or lists that object.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.hpp"

namespace quillow {

// What `rel` named below a share, opened once.
struct Resolved {
    std::filesystem::path path;             // canonical
    std::shared_ptr<platform::File> handle; // the object that was checked; read or list it
};

// Opens what `rel` ("/"-separated, may be empty) names below `root` (a share's
// canonical path), links followed, and checks the opened object: nothing when
// a segment is refused, it is missing, outside `root` or hidden below it. The
// handle has no read access (File::open_to_check): nothing is read, or opened
// for reading, before it has passed; File::for_reading then opens it.
std::optional<Resolved> open_under_root(const std::filesystem::path& root, std::string_view rel);

// open_under_root, with a regular file opened for reading (File::open_if_cached),
// when the system can do it at once from what it holds in memory, so that
// the calling thread never waits on storage (Linux only for now). Absent
// when it cannot: call open_under_root where waiting is fine. Present and
// empty when refused.
std::optional<std::optional<Resolved>> open_under_root_if_cached(const std::filesystem::path& root,
                                                                 std::string_view rel);

// The canonical path of an object already open, when it is `root` or lies
// below it without a hidden component below `root`; else nothing.
std::optional<std::filesystem::path> checked_under_root(const std::filesystem::path& root,
                                                        const platform::File& opened);

// open_under_root without keeping the object open.
std::optional<std::filesystem::path> resolve_under_root(const std::filesystem::path& root,
                                                        std::string_view rel);

// The rules of one system for a segment. Both keep out ".", "..", separators
// and control characters; Windows also forbids ":", "\", a trailing dot or
// space and its device names.
enum class SegmentRules { posix, windows };

// True when one non-empty segment of a relative path may be used as a
// component: under this system's rules, or under the given ones. Pure.
bool is_safe_segment(std::string_view segment);
bool is_safe_segment(std::string_view segment, SegmentRules rules);

// True when the entry must be treated as absent (hidden names, hidden or system attributes).
bool is_hidden(const std::filesystem::path& path);

// The name rule of is_hidden alone, for a name already lower-cased with
// platform::to_lower (walks that lower-case each name once for sorting).
bool is_hidden_lowered_name(std::string_view lowered);
// The name rule of is_hidden alone, for a name as it is on disk.
bool is_hidden_name(std::string_view name);

// platform::to_lower, without the Unicode library for plain ASCII: ASCII
// lower-cases to the same bytes under the root locale. Pure.
std::string lowered_name(std::string_view name);

} // namespace quillow
