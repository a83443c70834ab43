#pragma once
// Which things on disk a request may reach inside a share. No state, no
// errors: a refusal is an absent path. Thread-safe.
#include <filesystem>
#include <optional>
#include <string_view>

namespace quillow {

// The canonical path that `rel` ("/"-separated, may be empty) names below
// `root` (a share's canonical path), or nothing when it is refused, missing,
// outside `root` or hidden below it.
std::optional<std::filesystem::path> resolve_under_root(const std::filesystem::path& root,
                                                        std::string_view rel);

// True when one non-empty segment of a relative path may be used as a component.
bool is_safe_segment(std::string_view segment);

// True when the entry must be treated as absent (hidden names, hidden or system attributes).
bool is_hidden(const std::filesystem::path& path);

// The name rule of is_hidden alone, for a name already lower-cased with
// platform::to_lower (walks that lower-case each name once for sorting).
bool is_hidden_lowered_name(std::string_view lowered);

} // namespace quillow
