#include "file_server/path_safety.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace quillow {

namespace {

constexpr std::array<std::string_view, 6> HIDDEN_NAMES = {
    "thumbs.db",    "desktop.ini",  "ehthumbs.db",
    "iconcache.db", "$recycle.bin", "system volume information"};

bool is_device_name(const std::string& lower) {
    static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
    for (auto n : plain)
        if (lower == n)
            return true;
    if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")))
        return lower[3] >= '1' && lower[3] <= '9';
    return false;
}

// Names that only Windows reserves.
bool windows_refuses(std::string_view segment) {
    for (char c : segment)
        if (c == ':' || c == '\\')
            return true;
    char last = segment.back();
    if (last == ' ' || last == '.')
        return true;
    std::string_view stem = segment.substr(0, segment.find('.'));
    return is_device_name(platform::to_lower(stem));
}

} // namespace

bool is_safe_segment(std::string_view segment, SegmentRules rules) {
    if (segment.empty() || segment == "." || segment == "..")
        return false;
    for (unsigned char c : segment)
        if (c == '/' || c < 0x20)
            return false;
    return rules == SegmentRules::posix || !windows_refuses(segment);
}

bool is_safe_segment(std::string_view segment) {
    return is_safe_segment(segment, platform::forbids_windows_names() ? SegmentRules::windows
                                                                      : SegmentRules::posix);
}

bool is_hidden_lowered_name(std::string_view lower) {
    if (lower.starts_with('.'))
        return true;
    for (auto n : HIDDEN_NAMES)
        if (lower == n)
            return true;
    return false;
}

std::string lowered_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return platform::to_lower(name);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_hidden_name(std::string_view name) {
    // A leading dot hides whatever follows; most names end the test here.
    if (name.starts_with('.'))
        return true;
    // ASCII lower-cases to ASCII only, so a plain name is compared in place;
    // other text may lower-case to a listed name (the Kelvin sign to "k").
    bool ascii = true;
    for (unsigned char c : name)
        ascii = ascii && c < 0x80;
    if (ascii) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
        for (auto n : HIDDEN_NAMES)
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(),
                           [&](char a, char b) { return a == lower(b); }))
                return true;
        return false;
    }
    return platform::is_valid_utf8(name) && is_hidden_lowered_name(lowered_name(name));
}

bool is_hidden(const std::filesystem::path& path) {
    if (is_hidden_name(platform::path_to_utf8(path.filename())))
        return true;
    // Where only names hide an entry, there is nothing more to read.
    if (!platform::has_hidden_attributes())
        return false;
    auto attrs = platform::own_attributes(path);
    return attrs && attrs->hidden_or_system;
}

std::optional<std::filesystem::path> checked_under_root(const std::filesystem::path& root,
                                                        const platform::File& opened) {
    auto canonical = opened.final_path();
    if (!canonical)
        return std::nullopt;
    // Component-wise containment, never a string prefix.
    auto r = root.begin();
    auto c = canonical->begin();
    for (; r != root.end(); ++r, ++c) {
        if (c == canonical->end() || *r != *c)
            return std::nullopt;
    }
    // The names on disk below the root, after links were followed; the root
    // itself is never tested.
    std::filesystem::path probe = root;
    for (; c != canonical->end(); ++c) {
        probe /= *c;
        if (is_hidden(probe))
            return std::nullopt;
    }
    return canonical;
}

namespace {

// `rel` below `root` as a path, or nothing when a segment is refused.
std::optional<std::filesystem::path> joined_under_root(const std::filesystem::path& root,
                                                       std::string_view rel) {
    std::filesystem::path joined = root;
    std::size_t pos = 0;
    while (pos <= rel.size()) {
        std::size_t slash = rel.find('/', pos);
        if (slash == std::string_view::npos)
            slash = rel.size();
        std::string_view seg = rel.substr(pos, slash - pos);
        pos = slash + 1;
        if (seg.empty() || seg == ".")
            continue;
        if (!is_safe_segment(seg))
            return std::nullopt;
        joined /= platform::path_from_utf8(seg);
    }
    return joined;
}

} // namespace

std::optional<std::optional<Resolved>> open_under_root_if_cached(const std::filesystem::path& root,
                                                                 std::string_view rel) {
    auto joined = joined_under_root(root, rel);
    if (!joined)
        return std::optional<Resolved>{};
    auto opened = platform::File::open_if_cached(*joined);
    if (!opened)
        return std::nullopt;
    // Reached through no link, the object's final path is the joined path
    // itself: lexically below the root, with the request's own segments as
    // the names to test.
    auto c = std::next(joined->begin(), std::distance(root.begin(), root.end()));
    if (c != joined->end()) {
        std::filesystem::path probe = root;
        for (; c != joined->end(); ++c) {
            probe /= *c;
            if (is_hidden(probe))
                return std::optional<Resolved>{};
        }
    }
    return std::optional<Resolved>{Resolved{std::move(*joined), std::move(*opened)}};
}

std::optional<Resolved> open_under_root(const std::filesystem::path& root, std::string_view rel) {
    auto joined = joined_under_root(root, rel);
    if (!joined)
        return std::nullopt;
    auto opened = platform::File::open_to_check(*joined);
    if (!opened)
        return std::nullopt;
    auto canonical = checked_under_root(root, **opened);
    if (!canonical)
        return std::nullopt;
    return Resolved{std::move(*canonical), std::move(*opened)};
}

std::optional<std::filesystem::path> resolve_under_root(const std::filesystem::path& root,
                                                        std::string_view rel) {
    auto resolved = open_under_root(root, rel);
    if (!resolved)
        return std::nullopt;
    return std::move(resolved->path);
}

} // namespace quillow
