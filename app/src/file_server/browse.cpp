#include "file_server/browse.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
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
// link, its target opened without read access and checked to lie inside `root`.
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

// Only regular files and folders are rows or sizes: a pipe, a socket or a
// device (or a link to one) is left out like a hidden entry.
bool is_entry(const platform::Metadata& md) {
    return md.is_file || md.is_dir;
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
    // With no budget left the walk ends at the first entry, before any link:
    // the start's own path would never be looked up.
    if (budget > 0)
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
            if (!looked || !is_entry(looked->metadata))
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

// The longest size text: "≥ ", twenty digits, " ГБ".
constexpr std::size_t SIZE_TEXT_MAX = 40;

// Writes the plain size text of n at `out`; returns its end.
char* write_plain_size(char* out, std::uint64_t n) {
    if (n < 1024) {
        out = std::to_chars(out, out + 20, n).ptr;
        std::memcpy(out, " Б", 3);
        return out + 3;
    }
    static constexpr std::string_view units[] = {"КБ", "МБ", "ГБ"};
    double v = static_cast<double>(n) / 1024.0;
    std::size_t unit = 0;
    while (v >= 1024.0 && unit < 2) {
        v /= 1024.0;
        ++unit;
    }
    // to_chars rounds from the exact binary value, ties to even. Below 2^64
    // bytes v stays under 2^34, so the digits fit.
    auto [end, ec] = std::to_chars(out, out + 24, v, std::chars_format::fixed, v >= 10.0 ? 0 : 1);
    if (ec != std::errc{}) {
        *out = '0';
        end = out + 1;
    }
    *end++ = ' ';
    std::memcpy(end, units[unit].data(), units[unit].size());
    return end + units[unit].size();
}

// Writes size_text(size) at `out`, which has room for SIZE_TEXT_MAX bytes.
char* write_size_text(char* out, const SizeInfo& size) {
    if (size.walked && !size.complete) {
        if (size.bytes == 0) {
            std::memcpy(out, "много", 10);
            return out + 10;
        }
        std::memcpy(out, "≥ ", 4);
        out += 4;
    }
    return write_plain_size(out, size.bytes);
}

void append_url_component(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::size_t at = out.size();
    out.resize_and_overwrite(at + 3 * text.size(), [&](char* p, std::size_t) {
        char* w = p + at;
        for (unsigned char c : text) {
            bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
            if (keep) {
                *w++ = static_cast<char>(c);
                continue;
            }
            *w++ = '%';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 0xF];
        }
        return static_cast<std::size_t>(w - p);
    });
}

// A listed entry before it becomes a ListingEntry: its name and sort key are
// ranges of a text buffer shared by all rows.
struct PendingRow {
    std::uint32_t name_at = 0;
    std::uint32_t name_len = 0;
    std::uint32_t key_at = 0;
    std::uint32_t key_len = 0;
    SizeInfo size;
    bool is_dir = false;

    std::string_view name(const std::string& text) const {
        return {text.data() + name_at, name_len};
    }
    std::string_view key(const std::string& text) const { return {text.data() + key_at, key_len}; }
};

// Appends the lower-cased `name` to `text` as the row's key. With
// `name_in_text` (the row's name is the text just before), a name that
// lower-casing leaves as it is (most ASCII names) is its own key.
void append_sort_key(std::string& text, PendingRow& row, std::string_view name, bool name_in_text) {
    bool ascii = true;
    bool upper = false;
    for (unsigned char c : name) {
        ascii = ascii && c < 0x80;
        upper = upper || (c >= 'A' && c <= 'Z');
    }
    row.key_len = static_cast<std::uint32_t>(name.size());
    if (ascii && !upper && name_in_text) {
        row.key_at = row.name_at;
        return;
    }
    row.key_at = static_cast<std::uint32_t>(text.size());
    if (!ascii) {
        std::string lowered = platform::to_lower(name);
        row.key_len = static_cast<std::uint32_t>(lowered.size());
        text += lowered;
        return;
    }
    for (unsigned char c : name)
        text += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// Eight bytes of a key from `at` as a number that orders like the bytes,
// zeros past its end (no name holds a zero byte).
std::uint64_t key_word(std::string_view key, std::size_t at) {
    std::uint64_t w = 0;
    if (at < key.size())
        std::memcpy(&w, key.data() + at, std::min<std::size_t>(8, key.size() - at));
    if constexpr (std::endian::native == std::endian::little)
        w = std::byteswap(w);
    return w;
}

// The indices of `rows` in the order of listing_order, equal keys in their
// listing order. The first sixteen bytes of each key are compared as numbers,
// which decides most pairs without reaching the text.
std::vector<std::uint32_t> sorted_order(const std::vector<PendingRow>& rows,
                                        const std::string& text) {
    struct Item {
        std::uint64_t head[2];
        std::uint32_t index;
        bool is_dir;
    };
    std::vector<Item> items;
    items.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string_view key = rows[i].key(text);
        items.push_back(Item{
            {key_word(key, 0), key_word(key, 8)}, static_cast<std::uint32_t>(i), rows[i].is_dir});
    }
    std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        if (a.is_dir != b.is_dir)
            return a.is_dir;
        if (a.head[0] != b.head[0])
            return a.head[0] < b.head[0];
        if (a.head[1] != b.head[1])
            return a.head[1] < b.head[1];
        std::string_view ka = rows[a.index].key(text);
        std::string_view kb = rows[b.index].key(text);
        if (ka.size() > 16 || kb.size() > 16) {
            // string_view compares as unsigned bytes.
            int c = ka.substr(std::min<std::size_t>(16, ka.size()))
                        .compare(kb.substr(std::min<std::size_t>(16, kb.size())));
            if (c != 0)
                return c < 0;
        }
        return a.index < b.index;
    });
    std::vector<std::uint32_t> order;
    order.reserve(items.size());
    for (const Item& item : items)
        order.push_back(item.index);
    return order;
}

void append_attr(std::string& out, std::string_view name, std::string_view escaped_value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += escaped_value;
    out += '"';
}

// Copies a literal without its terminating NUL.
template <std::size_t N> char* put(char* out, const char (&literal)[N]) {
    std::memcpy(out, literal, N - 1);
    return out + N - 1;
}

// The bytes of a row besides its texts, and room for its number.
constexpr std::size_t ROW_FIXED = 200;

// One <li> of the page, written straight into it: temporaries per attribute
// would cost more than the row's bytes.
void append_row(std::string& out, const ListingEntry& e, std::size_t i) {
    static constexpr char open_value[] = "<li><input type=\"checkbox\" name=\"sel\" value=\"";
    static constexpr char open_id[] = "\" id=\"pick";
    static constexpr char open_label[] = "\" aria-label=\"выбрать ";
    static constexpr char open_link[] = "\"><a class=\"n\" href=\"";
    static constexpr char close_href[] = "\">";
    static constexpr char open_size[] = "</a><span class=\"s\">";
    static constexpr char close_row[] = "</span></li>";
    static_assert(sizeof open_value + sizeof open_id + sizeof open_label + sizeof open_link +
                      sizeof close_href + sizeof open_size + sizeof close_row + 20 + 1 <=
                  ROW_FIXED);
    std::size_t bound = ROW_FIXED + MAX_ESCAPED_HTML * (e.value.size() + 2 * e.name.size() +
                                                        e.href.size() + SIZE_TEXT_MAX);
    std::size_t at = out.size();
    if (out.capacity() - at < bound)
        out.reserve(std::max(out.capacity() * 2, at + bound));
    out.resize_and_overwrite(at + bound, [&](char* page, std::size_t) {
        char* w = page + at;
        w = put(w, open_value);
        char* value = w;
        w = write_escaped_html(w, e.value);
        std::size_t value_len = static_cast<std::size_t>(w - value);
        // On a folder page the value is the name: it is escaped once.
        auto put_name = [&](char* to) {
            if (e.value == e.name) {
                std::memmove(to, value, value_len);
                return to + value_len;
            }
            return write_escaped_html(to, e.name);
        };
        w = put(w, open_id);
        w = std::to_chars(w, w + 20, i).ptr;
        w = put(w, open_label);
        w = put_name(w);
        w = put(w, open_link);
        w = write_escaped_html(w, e.href);
        w = put(w, close_href);
        w = put_name(w);
        if (e.is_dir)
            *w++ = '/';
        w = put(w, open_size);
        char size[SIZE_TEXT_MAX];
        w = write_escaped_html(w, std::string_view(size, write_size_text(size, e.size)));
        w = put(w, close_row);
        return static_cast<std::size_t>(w - page);
    });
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
    char buf[SIZE_TEXT_MAX];
    return std::string(buf, write_size_text(buf, size));
}

FolderListing list_folder(const Share& share, std::string_view path, const Resolved& dir,
                          std::uint64_t& budget) {
    FolderListing out;
    std::optional<platform::Folder> folder = platform::Folder::of(dir.handle);
    if (!folder)
        return out;
    // Rows are kept small while the folder is read: names and sort keys in
    // one buffer, the strings of a ListingEntry made only once, in display order.
    std::string text;
    std::vector<PendingRow> rows;
    std::size_t slots = LISTING_LIMIT;
    folder->for_each_entry([&](std::string_view name, OwnAttributes own) {
        if (slots == 0) {
            out.truncated = true;
            return false;
        }
        --slots;
        if (name.starts_with('.') || !platform::is_valid_utf8(name))
            return true;
        PendingRow row;
        row.name_at = static_cast<std::uint32_t>(text.size());
        row.name_len = static_cast<std::uint32_t>(name.size());
        text += name;
        append_sort_key(text, row, name, true);
        auto drop = [&] {
            text.resize(row.name_at);
            return true;
        };
        if (is_hidden_lowered_name(row.key(text)))
            return drop();
        if (platform::has_hidden_attributes()) {
            if (!own)
                own = folder->own_attributes(name);
            if (own && own->hidden_or_system)
                return drop();
        }
        // A row whose own link would be refused is not shown: every row can be
        // opened, downloaded and archived.
        if (!is_safe_segment(name))
            return drop();
        auto looked = look_at(share.path, *folder, name, own);
        if (!looked || !is_entry(looked->metadata))
            return drop();
        row.is_dir = looked->metadata.is_dir;
        if (row.is_dir) {
            std::string n(name);
            row.size = walk_sizes(share.path, open_child_folder(*folder, name, *looked),
                                  dir.path / platform::path_from_utf8(n),
                                  path.empty() ? n : std::string(path) + "/" + n, budget);
        } else {
            row.size = SizeInfo{false, true, looked->metadata.size};
        }
        rows.push_back(row);
        return true;
    });
    std::vector<std::uint32_t> order = sorted_order(rows, text);

    std::string href_start = "/files?id=" + encode_url_component(share.id) + "&path=";
    if (!path.empty()) {
        href_start += encode_url_path(path);
        href_start += '/';
    }
    out.entries.reserve(rows.size());
    for (std::uint32_t i : order) {
        const PendingRow& row = rows[i];
        ListingEntry& e = out.entries.emplace_back();
        e.name = row.name(text);
        e.value = e.name;
        e.href.reserve(href_start.size() + 3 * row.name_len);
        e.href = href_start;
        append_url_component(e.href, e.name);
        e.size = row.size;
        e.is_dir = row.is_dir;
    }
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
    std::string text;
    std::vector<PendingRow> rows;
    rows.reserve(entries.size());
    for (const auto& e : entries) {
        PendingRow row;
        append_sort_key(text, row, e.name, false);
        row.is_dir = e.is_dir;
        rows.push_back(row);
    }
    std::vector<ListingEntry> sorted;
    sorted.reserve(entries.size());
    for (std::uint32_t i : sorted_order(rows, text))
        sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

std::string encode_url_component(std::string_view text) {
    std::string out;
    append_url_component(out, text);
    return out;
}

std::string encode_url_path(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t slash = text.find('/', pos);
        append_url_component(
            out, text.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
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
    // Room for 220 bytes a row at least, more when the rows are longer, so that
    // the page is written without moving it.
    std::size_t room = 1024 + PAGE_HEAD.size() + PAGE_STYLE.size() + 2 * title.size() +
                       (back ? back->size() : 0) + (zip ? zip->size() : 0) +
                       (hidden_id ? hidden_id->size() : 0) + hidden_path.size();
    for (const ListingEntry& e : entries)
        room += std::max<std::size_t>(220, ROW_FIXED + e.value.size() + 2 * e.name.size() +
                                               e.href.size() + 16);
    std::string out;
    out.reserve(room);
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
    for (std::size_t i = 0; i < entries.size(); ++i)
        append_row(out, entries[i], i);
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
