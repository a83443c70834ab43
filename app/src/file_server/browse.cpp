#include "file_server/browse.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <numeric>
#include <set>
#include <system_error>
#include <utility>

#include "file_server/path_safety.hpp"
#include "file_server/responses.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/walk.hpp"

namespace quillow {

namespace {

namespace fs = std::filesystem;

struct SizeWalkItem {
    fs::path dir;
    std::string rel;
};

std::string child_rel(std::string_view rel, const std::string& name) {
    if (rel.empty())
        return name;
    std::string out(rel);
    out += '/';
    out += name;
    return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    return b > limit - a ? limit : a + b;
}

// One entry of a listing with its own attributes (links not followed):
// from the listing where the system gives them there, else read once.
struct DirEntry {
    fs::path path;
    std::string name;
    std::optional<platform::OwnAttributes> own; // absent: they could not be read
};

// Walks the entries of one folder listing. f(entry) returns false to stop
// early; the result says whether f stopped it (false also when the folder
// cannot be opened).
template <class F> bool for_each_entry(const fs::path& dir, F f) {
    bool stopped = false;
    platform::for_each_dir_entry(
        dir.c_str(), [&](std::string_view name, std::optional<platform::OwnAttributes> own) {
            DirEntry e{dir / platform::path_from_utf8(name), std::string(name), own};
            if (!e.own)
                e.own = platform::own_attributes(e.path);
            if (f(e))
                return true;
            stopped = true;
            return false;
        });
    return stopped;
}

// is_hidden, with the attributes the listing already gave.
bool hidden(const DirEntry& e) {
    if (!e.name.empty() && platform::is_valid_utf8(e.name) &&
        is_hidden_lowered_name(platform::to_lower(e.name)))
        return true;
    return e.own && e.own->hidden_or_system;
}

// A link that leads out of the share, or an entry whose own attributes
// cannot be read, is treated as absent. Returns the canonical target for a
// link that passes, and an empty path for an entry that is not a link.
std::optional<fs::path> containment_check(const fs::path& root, const DirEntry& e,
                                          std::string_view rel) {
    if (!e.own)
        return std::nullopt;
    if (!e.own->is_link)
        return fs::path{};
    return resolve_under_root(root, rel);
}

std::string number_text(double v, int decimals) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (ec != std::errc{})
        return "0";
    return std::string(buf, end);
}

std::string plain_size_text(std::uint64_t n) {
    if (n < 1024)
        return std::to_string(n) + " Б";
    static constexpr std::string_view units[] = {"КБ", "МБ", "ГБ"};
    double v = static_cast<double>(n) / 1024.0;
    std::size_t unit = 0;
    while (v >= 1024.0 && unit < 2) {
        v /= 1024.0;
        ++unit;
    }
    // to_chars rounds from the exact binary value, ties to even.
    std::string out = number_text(v, v >= 10.0 ? 0 : 1);
    out += ' ';
    out += units[unit];
    return out;
}

void append_attr(std::string& out, std::string_view name, std::string_view escaped_value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += escaped_value;
    out += '"';
}

} // namespace

SizeInfo folder_size(const fs::path& root, const fs::path& start, std::string_view rel,
                     std::uint64_t& budget) {
    std::set<fs::path> visited;
    if (auto canonical = platform::canonical_path(start))
        visited.insert(std::move(*canonical));

    std::vector<SizeWalkItem> stack;
    stack.push_back({start, std::string(rel)});
    std::uint64_t total = 0;
    bool complete = true;

    while (!stack.empty() && complete) {
        SizeWalkItem item = std::move(stack.back());
        stack.pop_back();
        for_each_entry(item.dir, [&](const DirEntry& entry) {
            if (budget == 0) {
                complete = false;
                return false;
            }
            --budget;
            if (hidden(entry))
                return true;
            auto md = platform::metadata(entry.path);
            if (!md)
                return true;
            const std::string& name = entry.name;
            if (!md->is_dir) {
                // Links to files are checked like links to folders: what lies
                // outside the share is not counted.
                if (!containment_check(root, entry, child_rel(item.rel, name)))
                    return true;
                total = saturating_add(total, md->size);
                return true;
            }
            if (!platform::is_valid_utf8(name))
                return true;
            std::string rel_child = child_rel(item.rel, name);
            auto target = containment_check(root, entry, rel_child);
            if (!target)
                return true;
            if (!target->empty() && !visited.insert(*target).second)
                return true;
            stack.push_back({entry.path, std::move(rel_child)});
            return true;
        });
    }
    return SizeInfo{true, complete, total};
}

std::string size_text(const SizeInfo& size) {
    if (size.walked && !size.complete) {
        if (size.bytes == 0)
            return "много";
        return "≥ " + plain_size_text(size.bytes);
    }
    return plain_size_text(size.bytes);
}

FolderListing list_folder(const Share& share, std::string_view path, const fs::path& dir,
                          std::uint64_t& budget) {
    FolderListing out;
    std::size_t slots = LISTING_LIMIT;
    std::string id = encode_url_component(share.id);
    out.truncated = for_each_entry(dir, [&](const DirEntry& entry) {
        if (slots == 0)
            return false;
        --slots;
        if (hidden(entry))
            return true;
        std::string name = entry.name;
        if (!platform::is_valid_utf8(name))
            return true;
        auto md = platform::metadata(entry.path);
        if (!md)
            return true;
        std::string rel = path.empty() ? name : std::string(path) + "/" + name;
        if (!containment_check(share.path, entry, rel))
            return true;

        ListingEntry row;
        row.href = "/files?id=" + id + "&path=" + encode_url_path(rel);
        row.size = md->is_dir ? folder_size(share.path, entry.path, rel, budget)
                              : SizeInfo{false, true, md->size};
        row.is_dir = md->is_dir;
        row.value = name;
        row.name = std::move(name);
        out.entries.push_back(std::move(row));
        return true;
    });
    sort_listing(out.entries);
    return out;
}

std::vector<ListingEntry> list_browser_entries(const std::vector<Share>& shares,
                                               std::uint64_t& budget) {
    std::vector<ListingEntry> out;
    out.reserve(shares.size());
    for (const Share& share : shares) {
        ListingEntry row;
        row.name = share.name;
        row.href = "/files?id=" + encode_url_component(share.id);
        row.value = share.id;
        row.size = share.is_dir ? folder_size(share.path, share.path, "", budget)
                                : SizeInfo{false, true, share.size.value_or(0)};
        row.is_dir = share.is_dir;
        out.push_back(std::move(row));
    }
    return out;
}

bool listing_order(const ListingEntry& a, const ListingEntry& b) {
    if (a.is_dir != b.is_dir)
        return a.is_dir;
    // char_traits<char> compares as unsigned bytes.
    return platform::to_lower(a.name) < platform::to_lower(b.name);
}

void sort_listing(std::vector<ListingEntry>& entries) {
    // The same order as listing_order, with each name lower-cased once.
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries)
        keys.push_back(platform::to_lower(e.name));
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].is_dir != entries[b].is_dir)
            return entries[a].is_dir;
        return keys[a] < keys[b];
    });
    std::vector<ListingEntry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i : order)
        sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

std::string encode_url_component(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

std::string encode_url_path(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t slash = text.find('/', pos);
        out += encode_url_component(
            text.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
        if (slash == std::string_view::npos)
            return out;
        out += '/';
        pos = slash + 1;
    }
}

std::string back_link(std::string_view id, std::string_view path) {
    std::string out = "/files?id=" + encode_url_component(id);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return out;
    out += "&path=";
    out += encode_url_path(path.substr(0, slash));
    return out;
}

std::string render_browse_page(std::string_view title, const std::optional<std::string>& back,
                               const std::optional<std::string>& zip,
                               const std::optional<std::string>& hidden_id,
                               std::string_view hidden_path,
                               const std::vector<ListingEntry>& entries, bool truncated) {
    std::string out;
    out.reserve(220 * entries.size() + 1024);
    std::string escaped_title = escape_html(title);
    out += PAGE_HEAD;
    out += escaped_title;
    out += "</title>";
    out += PAGE_STYLE;
    out += "</head><body>";
    if (back) {
        out += "<a";
        append_attr(out, "class", "back");
        append_attr(out, "href", escape_html(*back));
        out += ">&larr; назад</a>";
    }
    out += "<h1>";
    out += escaped_title;
    out += "</h1>";
    if (zip) {
        out += "<div class=\"hint\"><a";
        append_attr(out, "href", escape_html(*zip));
        out += ">скачать эту папку одним архивом (.zip)</a></div>";
    }
    if (entries.empty()) {
        out +=
            "<div class=\"empty\">Здесь нет файлов, доступных для скачивания.</div></body></html>";
        return out;
    }
    out += "<div class=\"hint\">Отметьте галочками то, что нужно скачать, и нажмите кнопку "
           "внизу.</div>";
    out += "<form method=\"get\" action=\"/files\">";
    if (hidden_id) {
        out += "<input type=\"hidden\" name=\"id\"";
        append_attr(out, "value", escape_html(*hidden_id));
        out += '>';
        if (!hidden_path.empty()) {
            out += "<input type=\"hidden\" name=\"path\"";
            append_attr(out, "value", escape_html(hidden_path));
            out += '>';
        }
    }
    out += "<ul>";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ListingEntry& e = entries[i];
        std::string name = escape_html(e.name);
        out += "<li><input type=\"checkbox\" name=\"sel\"";
        append_attr(out, "value", escape_html(e.value));
        append_attr(out, "id", "pick" + std::to_string(i));
        append_attr(out, "aria-label", "выбрать " + name);
        out += "><a class=\"n\"";
        append_attr(out, "href", escape_html(e.href));
        out += '>';
        out += name;
        if (e.is_dir)
            out += '/';
        out += "</a><span class=\"s\">";
        out += escape_html(size_text(e.size));
        out += "</span></li>";
    }
    out += "</ul><button class=\"dl-all\" type=\"submit\">Скачать выбранное</button></form>";
    if (truncated)
        out += "<div class=\"note\">Показаны первые " + std::to_string(LISTING_LIMIT) +
               " элементов — папка больше.</div>";
    out += "</body></html>";
    return out;
}

Response html_response(std::string page) {
    Response r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.headers.emplace_back("Content-Length", std::to_string(page.size()));
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Content-Security-Policy", std::string(PAGE_CSP));
    r.body = std::move(page);
    return r;
}

Response folder_page(const Share& share, const std::string& path, const fs::path& dir) {
    std::uint64_t budget = SIZE_WALK_BUDGET;
    FolderListing listing = list_folder(share, path, dir, budget);
    std::string title = path.empty() ? share.name : share.name + " — " + path;
    std::optional<std::string> back;
    if (!path.empty())
        back = back_link(share.id, path);
    std::string zip = "/files?id=" + encode_url_component(share.id);
    if (!path.empty())
        zip += "&path=" + encode_url_path(path);
    zip += "&zip=1";
    return html_response(
        render_browse_page(title, back, zip, share.id, path, listing.entries, listing.truncated));
}

Response all_shares_page(SharesMap& shares, const std::string& id) {
    std::uint64_t budget = SIZE_WALK_BUDGET;
    std::vector<ListingEntry> entries = list_browser_entries(sorted_shares(shares), budget);
    return html_response(
        render_browse_page("Общие файлы", std::nullopt, std::nullopt, id, "", entries, false));
}

} // namespace quillow
