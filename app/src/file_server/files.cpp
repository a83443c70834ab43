#include "file_server/files.hpp"

#include <charconv>
#include <utility>

#include "file_server/browse.hpp"
#include "file_server/path_safety.hpp"
#include "file_server/responses.hpp"
#include "file_server/zip_route.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace quillow {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "+" is a space, then "%XX" is that byte; a "%" without two hex digits stays.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
            continue;
        }
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// form_decode, then read as UTF-8 with U+FFFD for what is not. Valid text
// (nearly every query) is kept as it is, without the Unicode library.
std::string decoded_text(std::string_view raw) {
    std::string bytes = form_decode(raw);
    if (platform::is_valid_utf8(bytes))
        return bytes;
    return platform::lossy_utf8(bytes);
}

// Calls f(key, value) for every non-empty "&" piece, split at its first "=".
template <class F> bool for_each_pair(std::string_view query, F f) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos)
            amp = query.size();
        std::string_view piece = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (piece.empty())
            continue;
        std::size_t eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        if (!f(key, value))
            return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A decimal unsigned 64-bit number with an optional leading "+".
std::optional<std::uint64_t> range_number(std::string_view s) {
    if (s.starts_with('+'))
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc{} || end != s.data() + s.size())
        return std::nullopt;
    return n;
}

bool range_value_usable(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    return true;
}

std::string utf8_file_name(const std::filesystem::path& path) {
    std::string name = platform::path_to_utf8(path.filename());
    if (name.empty() || !platform::is_valid_utf8(name))
        return {};
    return name;
}

// The last segment of `path` that resolve_under_root does not skip.
std::string folder_zip_name(std::string_view path, const std::string& share_name) {
    std::string_view last;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos)
            slash = path.size();
        std::string_view seg = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (!seg.empty() && seg != ".")
            last = seg;
    }
    return last.empty() ? share_name : std::string(last);
}

// The browse page of a shared folder (or a folder inside it): the listing
// and the size walks read the share's storage, so they run on the blocking
// pool in the share's turn.
boost::asio::awaitable<Response> folder_page_response(Runtime rt, Share share, std::string path,
                                                      Resolved dir) {
    std::string key = share.id;
    // Named before it is awaited (see run_blocking).
    auto page = [share = std::move(share), path = std::move(path), dir = std::move(dir)] {
        return folder_page(share, path, dir);
    };
    co_return co_await run_blocking(rt.blocking, std::move(key), std::move(page));
}

// The page of all shares, reached through the browse id: its size walks read
// every share's storage, in a turn of its own (the browse id's).
boost::asio::awaitable<Response> all_shares_page_response(Runtime rt, FileServerState state,
                                                          std::string id) {
    std::string key = id;
    auto page = [state = std::move(state), id = std::move(id)] {
        return all_shares_page(*state.shares, id);
    };
    co_return co_await run_blocking(rt.blocking, std::move(key), std::move(page));
}

// The one way into archives.
boost::asio::awaitable<Response> answer_zip(Runtime rt, ZipRequest request) {
    co_return co_await zip_response(std::move(rt), std::move(request));
}

// A selection inside a shared folder opens every selected item: on the
// blocking pool, in the share's turn.
boost::asio::awaitable<Selection> folder_selection(Runtime rt, Share share, std::string path,
                                                   std::vector<std::string> values) {
    std::string key = share.id;
    auto resolve = [share = std::move(share), path = std::move(path), values = std::move(values)] {
        return resolve_folder_selection(share, path, values);
    };
    co_return co_await run_blocking(rt.blocking, std::move(key), std::move(resolve));
}

// A small file's bytes, read with its open on the blocking pool so that
// they leave with the headers; empty for anything else. A short or failed
// read leaves a head that covers less: the rest is read when sent.
std::string read_head(const Resolved& resolved) {
    const platform::File& file = *resolved.handle;
    const platform::Metadata& md = file.metadata();
    std::string out;
    if (!file.readable() || md.is_dir || md.size == 0 || md.size > SMALL_FILE_BYTES)
        return out;
    auto want = static_cast<std::size_t>(md.size);
    out.resize_and_overwrite(want, [&](char* d, std::size_t) {
        std::size_t got = 0;
        while (got < want) {
            auto r = file.read_at(got, d + got, want - got);
            if (!r || *r == 0)
                break;
            got += *r;
        }
        return got;
    });
    return out;
}

// The download of the file that open_under_root opened and checked: it is
// read and sent through that handle, never opened again by its path. `head`
// holds its first bytes when they were read with the open.
Response download(const FileServerState& state, const Share& share, Resolved resolved,
                  std::string head, std::optional<std::string> range) {
    if (!resolved.handle->readable())
        return error_page_response(ErrorPageKind::Unavailable);
    std::shared_ptr<platform::File> file = std::move(resolved.handle);
    const std::uint64_t size = file->metadata().size;

    std::string name = utf8_file_name(resolved.path);
    if (name.empty())
        name = "file";

    if (range && !range_value_usable(*range))
        range.reset();
    RangeRequest r = parse_range(range, size);

    if (r.kind == RangeRequest::Kind::Unsatisfiable) {
        Response out;
        out.status = 416;
        out.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        out.headers.emplace_back("Accept-Ranges", "bytes");
        return out;
    }

    count_download(*state.shares, share.id);

    Response out;
    out.headers.reserve(6);
    out.headers.emplace_back("Content-Type", "application/octet-stream");
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
    out.headers.emplace_back("Accept-Ranges", "bytes");
    out.headers.emplace_back("Content-Disposition", content_disposition(name));
    if (r.kind == RangeRequest::Kind::Ignore) {
        out.status = 200;
        out.headers.emplace_back("Content-Length", std::to_string(size));
        out.body = FileBody{std::move(file), 0, size, std::move(head), share.id};
        return out;
    }
    // Reads are positional, so there is no seek that could fail here.
    std::uint64_t length = r.end - r.start + 1;
    out.status = 206;
    out.headers.emplace_back("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                                  std::to_string(r.end) + "/" +
                                                  std::to_string(size));
    out.headers.emplace_back("Content-Length", std::to_string(length));
    out.body = FileBody{std::move(file), r.start, length, std::move(head), share.id};
    return out;
}

struct Opened {
    std::optional<Resolved> resolved;
    std::string head;
};

// open_under_root without a trip to the blocking pool when the system can
// do it at once; otherwise on the pool, where slow storage may take its
// time, together with the read of a small file's bytes.
boost::asio::awaitable<Opened> open_share_path(Runtime rt, std::string id,
                                               std::filesystem::path root, std::string rel) {
    if (auto cached = open_under_root_if_cached(root, rel))
        co_return Opened{std::move(*cached), {}};
    // Named before it is awaited (see run_blocking).
    auto open = [root = std::move(root), rel = std::move(rel)] {
        Opened out{open_under_root(root, rel), {}};
        if (!out.resolved || !out.resolved->handle->metadata().is_file)
            return out;
        // Checked: now it may be read. One that cannot be stays unreadable.
        if (auto readable = platform::File::for_reading(out.resolved->handle))
            out.resolved->handle = std::move(*readable);
        out.head = read_head(*out.resolved);
        return out;
    };
    co_return co_await run_blocking(rt.blocking, std::move(id), std::move(open));
}

} // namespace

std::expected<FilesQuery, std::string> parse_files_query(std::optional<std::string_view> query) {
    FilesQuery q;
    if (!query)
        return q;
    std::string error;
    for_each_pair(*query, [&](std::string_view raw_key, std::string_view raw_value) {
        std::string key = decoded_text(raw_key);
        std::optional<std::string>* field = nullptr;
        if (key == "id")
            field = &q.id;
        else if (key == "path")
            field = &q.path;
        else if (key == "zip")
            field = &q.zip;
        if (!field)
            return true;
        if (*field) {
            error = "duplicate field `" + key + "`";
            return false;
        }
        *field = decoded_text(raw_value);
        return true;
    });
    if (!error.empty())
        return std::unexpected(std::move(error));
    return q;
}

std::expected<std::vector<std::string>, std::string>
selected_values(std::optional<std::string_view> query) {
    std::vector<std::string> values;
    if (!query)
        return values;
    std::string error;
    for_each_pair(*query, [&](std::string_view key, std::string_view raw_value) {
        if (key != "sel")
            return true;
        std::string value = form_decode(raw_value);
        if (!platform::is_valid_utf8(value)) {
            error = "некорректная кодировка в выбранных элементах";
            return false;
        }
        if (value.empty())
            return true;
        if (values.size() == MAX_SELECTED_ITEMS) {
            error = "слишком много выбранных элементов (больше 200)";
            return false;
        }
        values.push_back(std::move(value));
        return true;
    });
    if (!error.empty())
        return std::unexpected(std::move(error));
    return values;
}

RangeRequest parse_range(std::optional<std::string_view> value, std::uint64_t size) {
    using Kind = RangeRequest::Kind;
    const RangeRequest ignore{};
    if (!value || value->size() < 6 || !value->starts_with("bytes="))
        return ignore;
    std::string_view rest = value->substr(6);
    if (rest.find(',') != std::string_view::npos)
        return ignore;
    std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos)
        return ignore;
    std::string_view first = trim_blanks(rest.substr(0, dash));
    std::string_view last = trim_blanks(rest.substr(dash + 1));

    std::optional<std::uint64_t> a, b;
    if (!first.empty() && !(a = range_number(first)))
        return ignore;
    if (!last.empty() && !(b = range_number(last)))
        return ignore;

    if (a) {
        std::uint64_t start = *a;
        std::uint64_t end;
        if (!b) {
            end = size - 1; // wraps for an empty file; refused just below
        } else {
            end = *b;
            if (end < start)
                return ignore;
            end = std::min(end, size - 1);
        }
        if (start >= size)
            return {Kind::Unsatisfiable};
        return {Kind::Partial, start, end};
    }
    if (!b)
        return ignore;
    std::uint64_t n = *b;
    if (size > 0 && n > 0)
        return {Kind::Partial, n > size ? 0 : size - n, size - 1};
    return {Kind::Unsatisfiable};
}

void count_download(SharesMap& shares, const std::string& id) {
    std::lock_guard lock(shares.mutex);
    auto it = shares.map.find(id);
    if (it != shares.map.end())
        ++it->second.downloads;
}

Selection resolve_folder_selection(const Share& share, std::string_view path,
                                   const std::vector<std::string>& values) {
    std::vector<SelectedItem> items;
    items.reserve(values.size());
    for (const std::string& value : values) {
        std::string rel = path.empty() ? value : std::string(path) + "/" + value;
        // The metadata comes from the object that was checked. The collection
        // checks each item again when it opens it.
        auto resolved = open_under_root(share.path, rel);
        if (!resolved)
            return std::unexpected(SelectionError{400, "некорректный выбор: " + value});
        bool is_dir = resolved->handle->metadata().is_dir;
        // A pipe, a socket or a device is no entry: no page shows it, so
        // asking for it leaves it out rather than refusing the rest.
        if (!is_dir && !resolved->handle->metadata().is_file)
            continue;
        std::string name = utf8_file_name(resolved->path);
        if (name.empty())
            return std::unexpected(SelectionError{400, "некорректный выбор: " + value});
        items.push_back(SelectedItem{share.path, std::move(resolved->path), std::move(rel),
                                     std::move(name), share.id, is_dir});
    }
    return items;
}

Selection resolve_share_selection(SharesMap& shares, const std::vector<std::string>& values) {
    std::vector<SelectedItem> items;
    items.reserve(values.size());
    for (const std::string& value : values) {
        auto share = get_share(shares, value);
        if (!share)
            return std::unexpected(SelectionError{400, "неизвестный элемент в выборе: " + value});
        items.push_back(
            SelectedItem{share->path, share->path, {}, share->name, share->id, share->is_dir});
    }
    return items;
}

boost::asio::awaitable<Response> handle_files(Runtime rt, FileServerState state,
                                              std::optional<std::string> query,
                                              std::optional<std::string> range) {
    std::optional<std::string_view> raw;
    if (query)
        raw = *query;

    auto parsed = parse_files_query(raw);
    if (!parsed)
        co_return text_response(400, "Failed to deserialize query string: " + parsed.error());
    FilesQuery q = std::move(*parsed);
    if (!q.id || q.id->empty())
        co_return error_page_response(ErrorPageKind::IncompleteLink);

    auto values = selected_values(raw);
    if (!values)
        co_return text_response(400, std::move(values.error()));

    std::optional<Share> share = get_share(*state.shares, *q.id);
    if (!share) {
        std::optional<std::string> browse_id;
        {
            std::lock_guard lock(state.browse_id->mutex);
            browse_id = state.browse_id->id;
        }
        if (!browse_id || *browse_id != *q.id)
            co_return error_page_response(ErrorPageKind::LinkInactive);
        if (!state.browse_enabled->load())
            co_return error_page_response(ErrorPageKind::BrowserDisabled);
        if (!values->empty()) {
            ZipRequest request{resolve_share_selection(*state.shares, *values), "выбрано.zip",
                               state, *q.id};
            co_return co_await answer_zip(rt, std::move(request));
        }
        co_return co_await all_shares_page_response(rt, state, *q.id);
    }

    std::string path = q.path.value_or(std::string{});
    // Opened once: the check, the metadata, the download and the listing are
    // all about this one object.
    std::filesystem::path root = share->path;
    std::string rel = path;
    std::string id = share->id;
    Opened opened = co_await open_share_path(rt, std::move(id), std::move(root), std::move(rel));
    std::optional<Resolved>& resolved = opened.resolved;
    if (!resolved)
        co_return error_page_response(ErrorPageKind::Unavailable);
    // A canonical path is never a link, so the directory bit alone is the folder test.
    bool is_folder = resolved->handle->metadata().is_dir;
    // Only regular files and folders are served; a pipe, a socket or a
    // device (or a link to one) is unavailable like a missing file.
    if (!is_folder && !resolved->handle->metadata().is_file)
        co_return error_page_response(ErrorPageKind::Unavailable);

    if (!values->empty()) {
        if (!is_folder)
            co_return text_response(400, "выбирать элементы можно только внутри папки");
        std::string zip_name = share->name + ".zip";
        std::string key = share->id;
        Selection selection =
            co_await folder_selection(rt, std::move(*share), std::move(path), std::move(*values));
        ZipRequest request{std::move(selection), std::move(zip_name), state, std::move(key)};
        co_return co_await answer_zip(rt, std::move(request));
    }
    if (!is_folder)
        co_return download(state, *share, std::move(*resolved), std::move(opened.head),
                           std::move(range));
    if (q.zip) {
        std::string name = folder_zip_name(path, share->name);
        SelectedItem item{share->path, resolved->path, path, name, share->id, true};
        std::vector<SelectedItem> items{std::move(item)};
        ZipRequest request{std::move(items), name + ".zip", state, share->id};
        co_return co_await answer_zip(rt, std::move(request));
    }
    co_return co_await folder_page_response(rt, std::move(*share), std::move(path),
                                            std::move(*resolved));
}

} // namespace quillow
