#pragma once
// Text and paths: on Windows a path made from a narrow string is not read as
// UTF-8, and a path's own text may hold a name that is not valid Unicode.
// Thread-safe; no state.
#include <filesystem>
#include <string>
#include <string_view>

namespace quillow::platform {

// The path that UTF-8 `text` names.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text. A name that is not valid Unicode (bytes that are
// not UTF-8 here, an unpaired surrogate on Windows) comes out as text that
// is_valid_utf8 refuses, so the caller can refuse the name; path_from_utf8
// turns that text back into the same path.
std::string path_to_utf8(const std::filesystem::path& path);

} // namespace quillow::platform
