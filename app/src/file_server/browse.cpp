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
    platform::FileId id; // the folder the walk accepted; reopened only while it is still that one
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

using OwnAttributes = std::optional<platform::OwnAttributes>;

// is_hidden of an entry of `folder`, with the attributes the listing already gave.
bool hidden(const platform::Folder& folder, std::string_view name, OwnAttributes& own) {
    if (is_hidden_name(name))
        return true;
    if (!platform::has_hidden_attributes())
        return false;
    if (!own)
        own = folder.own_attributes(name);
    return own && own->hidden_or_system;
}

// One entry of an open folder as seen through that folder, never through a
// path that may have changed since: its metadata (links followed), and for a
// link, its target opened and checked to lie inside `root`.
struct Looked {
    platform::Metadata metadata;
    platform::FileId id;
    std::shared_ptr<platform::File> target; // links only
    fs::path canonical;                     // links only: where the target is
};

// Absent when the entry cannot be looked at, or is a link that leads out of
// `root` (or to something hidden below it).
std::optional<Looked> look_at(const fs::path& root, const platform::Folder& folder,
                              std::string_view name, const OwnAttributes& own) {
    if (!own || !own->is_link) {
        auto st = folder.stat_entry(name);
        if (!st)
            return std::nullopt;
        if (!st->is_link)
            return Looked{st->metadata, st->id, nullptr, {}};
    }
    auto target = folder.open_entry(name, true);
    if (!target)
        return std::nullopt;
    auto canonical = checked_under_root(root, **target);
    if (!canonical)
        return std::nullopt;
    platform::Metadata md = (*target)->metadata();
    platform::FileId id = (*target)->id();
    return Looked{md, id, std::move(*target), std::move(*canonical)};
}

// The folder entry `name` of `folder`, opened for a walk of its own.
std::optional<platform::Folder> open_child_folder(const platform::Folder& folder,
                                                  std::string_view name, Looked& looked) {
    if (looked.target)
        return platform::Folder::of(std::move(looked.target));
    auto opened = folder.open_entry(name, false);
    if (!opened || (*opened)->id() != looked.id)
        return std::nullopt;
    return platform::Folder::of(std::move(*opened));
}

// folder_size from an open start folder.
SizeInfo walk_sizes(const fs::path& root, std::optional<platform::Folder> start,
                    const fs::path& start_path, std::string_view rel, std::uint64_t& budget) {
    if (!start)
        return SizeInfo{true, true, 0};
    std::set<fs::path> visited;
    if (auto canonical = start->handle().final_path())
        visited.insert(std::move(*canonical));

    std::vector<SizeWalkItem> stack;
    std::uint64_t total = 0;
    bool complete = true;

    auto read_folder = [&](platform::Folder& folder, const SizeWalkItem& item) {
        folder.for_each_entry([&](std::string_view name, OwnAttributes own) {
            if (budget == 0) {
                complete = false;
                return false;
            }
            --budget;
            if (hidden(folder, name, own))
                return true;
            // What a listing leaves out is not counted either.
            if (!is_safe_segment(name))
                return true;
            // Links to files are checked like links to folders: what lies
            // outside the share is not counted.
            auto looked = look_at(root, folder, name, own);
            if (!looked)
                return true;
            if (!looked->metadata.is_dir) {
                total = saturating_add(total, looked->metadata.size);
                return true;
            }
            if (!platform::is_valid_utf8(name))
                return true;
            if (looked->target && !visited.insert(looked->canonical).second)
                return true;
            std::string n(name);
            stack.push_back({item.dir / n, child_rel(item.rel, n), looked->id});
            return true;
        });
    };
    read_folder(*start, SizeWalkItem{start_path, std::string(rel), start->id()});
    while (!stack.empty() && complete) {
        SizeWalkItem item = std::move(stack.back());
        stack.pop_back();
        if (auto folder = platform::Folder::open(item.dir.c_str(), item.id))
            read_folder(*folder, item);
    }
    return SizeInfo{true, complete, total};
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
    // The start is checked like any link: what is no longer inside the share is not counted.
    std::optional<platform::Folder> folder;
    if (auto opened = platform::File::open_to_check(start);
        opened && checked_under_root(root, **opened))
        folder = platform::Folder::of(std::move(*opened));
    return walk_sizes(root, std::move(folder), start, rel, budget);
}

std::string size_text(const SizeInfo& size) {
    if (size.walked && !size.complete) {
        if (size.bytes == 0)
            return "много";
        return "≥ " + plain_size_text(size.bytes);
    }
    return plain_size_text(size.bytes);
}

FolderListing list_folder(const Share& share, std::string_view path, const Resolved& dir,
                          std::uint64_t& budget) {
    FolderListing out;
    std::optional<platform::Folder> folder = platform::Folder::of(dir.handle);
    if (!folder)
        return out;
    std::size_t slots = LISTING_LIMIT;
    std::string id = encode_url_component(share.id);
    folder->for_each_entry([&](std::string_view entry_name, OwnAttributes own) {
        if (slots == 0) {
            out.truncated = true;
            return false;
        }
        --slots;
        if (hidden(*folder, entry_name, own))
            return true;
        if (!platform::is_valid_utf8(entry_name))
            return true;
        // A row whose own link would be refused is not shown: every row can be
        // opened, downloaded and archived.
        if (!is_safe_segment(entry_name))
            return true;
        auto looked = look_at(share.path, *folder, entry_name, own);
        if (!looked)
            return true;
        std::string name(entry_name);
        std::string rel = path.empty() ? name : std::string(path) + "/" + name;

        ListingEntry row;
        row.href = "/files?id=" + id + "&path=" + encode_url_path(rel);
        if (looked->metadata.is_dir)
            row.size = walk_sizes(share.path, open_child_folder(*folder, entry_name, *looked),
                                  dir.path / platform::path_from_utf8(name), rel, budget);
        else
            row.size = SizeInfo{false, true, looked->metadata.size};
        row.is_dir = looked->metadata.is_dir;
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
    return lowered_name(a.name) < lowered_name(b.name);
}

void sort_listing(std::vector<ListingEntry>& entries) {
    // The same order as listing_order, with each name lower-cased once.
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries)
        keys.push_back(lowered_name(e.name));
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
        // Written straight into the page: a row is some 200 bytes, and
        // temporaries per attribute would cost more than the bytes.
        char number[24];
        auto [end, ec] = std::to_chars(number, number + sizeof number, i);
        out += "<li><input type=\"checkbox\" name=\"sel\" value=\"";
        append_escaped_html(out, e.value);
        out += "\" id=\"pick";
        out.append(number, end);
        out += "\" aria-label=\"выбрать ";
        append_escaped_html(out, e.name);
        out += "\"><a class=\"n\" href=\"";
        append_escaped_html(out, e.href);
        out += "\">";
        append_escaped_html(out, e.name);
        if (e.is_dir)
            out += '/';
        out += "</a><span class=\"s\">";
        append_escaped_html(out, size_text(e.size));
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

Response folder_page(const Share& share, const std::string& path, const Resolved& dir) {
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
