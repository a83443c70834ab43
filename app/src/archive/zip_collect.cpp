#include "archive/zip_collect.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "archive/work_crew.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/walk.hpp"

namespace quillow {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t NON_ZIP64_LIMIT = std::uint64_t{1} << 32;

const char* const TOO_MANY_MEMBERS = "в архиве больше 65000 элементов — скачайте его частями";
const char* const TOO_MANY_WALKED =
    "в папке слишком много записей (больше 200000) — скачайте её частями";
const char* const FILE_TOO_BIG = "в папке есть файл больше 4 ГБ — одним архивом не выйдет";
const char* const ARCHIVE_TOO_BIG = "папка слишком большая для одного архива — скачайте её частями";

using Kind = ZipRefusal::Kind;

std::unexpected<ZipRefusal> refuse(Kind kind, std::string message) {
    return std::unexpected(ZipRefusal{kind, std::move(message)});
}

std::unexpected<ZipRefusal> unreadable(std::string_view name) {
    return refuse(Kind::Locked, "файл «" + std::string(name) +
                                    "» недоступен для чтения — закройте его и попробуйте снова");
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Lower-casing plain ASCII needs no ICU and gives the same bytes.
std::string lowered_name(std::string_view name) {
    for (unsigned char c : name)
        if (c >= 0x80)
            return platform::to_lower(name);
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::chrono::sys_seconds> mtime_of(const platform::Metadata& md) {
    return std::chrono::sys_seconds(std::chrono::seconds(md.mtime));
}

struct WalkItem {
    fs::path::string_type dir; // native path text
    std::string rel;
    std::string prefix;
    platform::FileId id; // the folder the walk accepted; reopened only while it is still that one
};

// What the walk knows of one child after opening it (and closing it again).
struct Probe {
    platform::Metadata metadata; // following links
    bool readable = false;
    platform::FileId id;
    std::optional<fs::path> canonical; // folders: their final path
};

// Below this many children a folder's probes are quicker on one thread.
constexpr std::size_t SHARED_PROBES_FROM = 16;

// Every object of the archive is opened once and checked as opened: a
// selected item or a link must lie inside the share, a folder is listed
// through the handle that was checked (or one proven to be the same folder),
// and a plain child is opened by name in its open folder without following a
// link, so that a folder swapped for a link out of the share between two
// steps is never read. The writer then opens each file again, by name in the
// folder accepted here (or, behind a link, only the object accepted here).
class Collector {
public:
    Collector(ZipCounters& c, const ZipWalkRules& rules) : counters_(c), rules_(rules) {}

    std::expected<void, ZipRefusal> file_item(const SelectedItem& item,
                                              std::vector<ZipEntry>& out) {
        // Found by name in its open folder, like a file of a walk, so that the
        // writer writes whatever regular file carries the name by then.
        std::optional<platform::Folder> parent =
            platform::Folder::open(item.path.parent_path().c_str());
        auto opened = parent
                          ? parent->open_entry(platform::path_to_utf8(item.path.filename()), false)
                          : platform::File::open_to_check(item.path);
        // Checked again: the selection was resolved a moment ago, by path.
        if (!opened || !rules_.checked_under_root(item.root, **opened))
            return refuse(Kind::Selection, "недоступно: " + item.name);
        const platform::Metadata& md = (*opened)->metadata();
        // The path is canonical, so it is never a link itself.
        if (md.is_dir)
            return refuse(Kind::Selection, item.name + " — это папка");
        // A device or a pipe has no size to describe; it is unreadable as far as archives go.
        if (!md.is_file)
            return refuse(Kind::Selection, "недоступно: " + item.name);
        if (auto r = account_zip_file(counters_, item.name.size(), md.size); !r)
            return r;
        if (!(*opened)->readable())
            return unreadable(item.name);
        ZipEntry member{item.name, item.path.native(), mtime_of(md), false};
        // A folder that cannot be listed: only this very file is written.
        if (parent)
            member.folder = parent->id();
        else
            member.id = (*opened)->id();
        out.push_back(std::move(member));
        return {};
    }

    std::expected<void, ZipRefusal> folder_item(const SelectedItem& item,
                                                std::vector<ZipEntry>& out) {
        if (auto r = account_zip_folder(counters_, item.name.size()); !r)
            return r;
        std::optional<platform::Folder> top;
        std::optional<fs::path> canonical;
        if (auto opened = platform::File::open_to_check(item.path)) {
            canonical = rules_.checked_under_root(item.root, **opened);
            if (canonical)
                top = platform::Folder::of(std::move(*opened));
        }
        // Gone, no longer a folder, or no longer inside the share (moved away
        // and replaced by a link out of it): as for a selected file.
        if (!top)
            return refuse(Kind::Selection, "недоступно: " + item.name);
        out.push_back(ZipEntry{item.name + "/", item.path.native(),
                               mtime_of(top->handle().metadata()), true});

        std::unordered_set<fs::path::string_type> visited;
        visited.insert(canonical->native());
        std::vector<WalkItem> stack;
        if (auto r = read_folder(item, WalkItem{item.path.native(), item.rel, item.name, top->id()},
                                 *top, visited, stack, out);
            !r)
            return r;
        while (!stack.empty()) {
            WalkItem w = std::move(stack.back());
            stack.pop_back();
            auto folder = platform::Folder::open(w.dir.c_str(), w.id);
            if (!folder)
                continue;
            if (auto r = read_folder(item, w, *folder, visited, stack, out); !r)
                return r;
        }
        return {};
    }

private:
    // Lists one folder of the walk, accepts its children in order and pushes
    // its sub-folders.
    std::expected<void, ZipRefusal> read_folder(const SelectedItem& item, const WalkItem& w,
                                                platform::Folder& folder,
                                                std::unordered_set<fs::path::string_type>& visited,
                                                std::vector<WalkItem>& stack,
                                                std::vector<ZipEntry>& out) {
        children_.clear();
        std::optional<ZipRefusal> refused;
        folder.for_each_entry(
            [&](std::string_view name, std::optional<platform::OwnAttributes> own) {
                if (++counters_.walked > MAX_WALKED_ENTRIES) {
                    refused = ZipRefusal{Kind::Limit, TOO_MANY_WALKED};
                    return false;
                }
                if (!platform::is_valid_utf8(name))
                    return true;
                std::string lowered = lowered_name(name);
                // Archived is what a listing shows, and no more.
                if (rules_.leaves_out(name, lowered))
                    return true;
                fs::path::string_type path = w.dir;
                path += fs::path::preferred_separator;
                path += platform::path_from_utf8(name).native();
                if (!own)
                    own = folder.own_attributes(name);
                // An entry we cannot even look at might be a link out of the share.
                if (!own || own->hidden_or_system)
                    return true;
                children_.push_back(WalkChild{std::move(path), std::string(name),
                                              std::move(lowered), own->is_link});
                return true;
            });
        if (refused)
            return std::unexpected(std::move(*refused));
        std::stable_sort(children_.begin(), children_.end(), walk_child_order);
        probe_children(item, folder, children_, probes_);
        for (std::size_t i = 0; i < children_.size(); ++i) {
            if (auto r = walk_child(w, children_[i], probes_[i], visited, stack, out); !r)
                return r;
        }
        return {};
    }

    static std::string child_rel(const WalkItem& w, const WalkChild& child) {
        return w.rel.empty() ? child.name : w.rel + "/" + child.name;
    }

    // The probes of a folder's children, in their order; absent for a child
    // that is skipped: a link out of the share, an entry that became a link
    // since it was listed, or one that cannot be opened at all. They are
    // independent, so a big folder shares them out over a crew; the limits are
    // then applied one child after the other.
    void probe_children(const SelectedItem& item, const platform::Folder& folder,
                        const std::vector<WalkChild>& children,
                        std::vector<std::optional<Probe>>& probes) {
        probes.clear();
        probes.resize(children.size());
        auto probe_one = [&](std::size_t i) {
            const WalkChild& child = children[i];
            // Only what was listed as a link is followed.
            auto opened = folder.open_entry(child.name, child.is_link);
            if (!opened)
                return;
            const platform::File& f = **opened;
            Probe p{f.metadata(), f.readable(), f.id(), std::nullopt};
            if (child.is_link) {
                p.canonical = rules_.checked_under_root(item.root, f);
                if (!p.canonical)
                    return;
            } else if (p.metadata.is_dir) {
                p.canonical = f.final_path();
            }
            probes[i] = std::move(p);
        };
        if (children.size() < SHARED_PROBES_FROM) {
            for (std::size_t i = 0; i < children.size(); ++i)
                probe_one(i);
            return;
        }
        if (!crew_)
            crew_.emplace(WorkCrew::default_helpers());
        crew_->run(children.size(), probe_one);
    }

    std::expected<void, ZipRefusal> walk_child(const WalkItem& w, WalkChild& child,
                                               std::optional<Probe>& probe,
                                               std::unordered_set<fs::path::string_type>& visited,
                                               std::vector<WalkItem>& stack,
                                               std::vector<ZipEntry>& out) {
        if (!probe)
            return {};
        // Devices, pipes and sockets are left out like unreadable entries:
        // their size says nothing of what reading them yields.
        if (!probe->metadata.is_dir && !probe->metadata.is_file)
            return {};
        std::string member = w.prefix + "/" + child.name;
        if (!probe->metadata.is_dir) {
            if (auto r = account_zip_file(counters_, member.size(), probe->metadata.size); !r)
                return r;
            if (!probe->readable)
                return unreadable(child.name);
            ZipEntry file{std::move(member), std::move(child.path), mtime_of(probe->metadata),
                          false};
            // Through a link only the object it led to; else the name in this folder.
            if (child.is_link)
                file.id = probe->id;
            else
                file.folder = w.id;
            out.push_back(std::move(file));
            return {};
        }
        if (auto r = account_zip_folder(counters_, member.size()); !r)
            return r;
        out.push_back(ZipEntry{member + "/", child.path, mtime_of(probe->metadata), true});
        // Contents reachable twice are archived once, where the walk met them first.
        if (probe->canonical && !visited.insert(probe->canonical->native()).second)
            return {};
        stack.push_back(
            WalkItem{std::move(child.path), child_rel(w, child), std::move(member), probe->id});
        return {};
    }

    ZipCounters& counters_;
    const ZipWalkRules& rules_;
    std::optional<WorkCrew> crew_; // started at the first big folder
    // One folder's children and their probes, kept for their room.
    std::vector<WalkChild> children_;
    std::vector<std::optional<Probe>> probes_;
};

} // namespace

bool dedup_selection(std::vector<fs::path>& seen, const SelectedItem& item) {
    for (const fs::path& p : seen)
        if (std::ranges::equal(p, item.path))
            return false;
    seen.push_back(item.path);
    return true;
}

std::expected<void, ZipRefusal> account_zip_file(ZipCounters& counters, std::size_t name_len,
                                                 std::uint64_t size) {
    if (size >= NON_ZIP64_LIMIT)
        return refuse(Kind::Limit, FILE_TOO_BIG);
    // A longer name would not fit the 16-bit name field.
    if (name_len > MAX_ZIP_NAME_BYTES)
        return refuse(Kind::Limit, ARCHIVE_TOO_BIG);
    if (++counters.entries > MAX_ZIP_ENTRIES)
        return refuse(Kind::Limit, TOO_MANY_MEMBERS);
    counters.estimate =
        saturating_add(counters.estimate, saturating_add(92, 2 * std::uint64_t{name_len}));
    if (counters.estimate >= NON_ZIP64_LIMIT)
        return refuse(Kind::Limit, ARCHIVE_TOO_BIG);
    counters.estimate = saturating_add(counters.estimate, size);
    if (counters.estimate >= NON_ZIP64_LIMIT)
        return refuse(Kind::Limit, ARCHIVE_TOO_BIG);
    return {};
}

std::expected<void, ZipRefusal> account_zip_folder(ZipCounters& counters, std::size_t name_len) {
    if (++counters.entries > MAX_ZIP_ENTRIES)
        return refuse(Kind::Limit, TOO_MANY_MEMBERS);
    // The name is written with its trailing "/".
    if (name_len + 1 > MAX_ZIP_NAME_BYTES)
        return refuse(Kind::Limit, ARCHIVE_TOO_BIG);
    counters.estimate =
        saturating_add(counters.estimate, saturating_add(92, 2 * std::uint64_t{name_len}));
    if (counters.estimate >= NON_ZIP64_LIMIT)
        return refuse(Kind::Limit, ARCHIVE_TOO_BIG);
    return {};
}

bool walk_child_order(const WalkChild& a, const WalkChild& b) {
    if (a.is_link != b.is_link)
        return !a.is_link;
    // char_traits<char> compares as unsigned bytes.
    return a.lowered < b.lowered;
}

std::expected<std::vector<ZipEntry>, ZipRefusal>
collect_zip_entries(std::vector<SelectedItem> items, const ZipWalkRules& rules) {
    std::vector<fs::path> seen;
    std::vector<SelectedItem> kept;
    for (SelectedItem& item : items)
        if (dedup_selection(seen, item))
            kept.push_back(std::move(item));

    ZipCounters counters;
    Collector collector(counters, rules);
    std::vector<ZipEntry> members;
    std::unordered_set<std::string> counted;
    for (const SelectedItem& item : kept) {
        // Appended in place: any refusal discards the whole list anyway.
        auto r =
            item.is_dir ? collector.folder_item(item, members) : collector.file_item(item, members);
        if (!r)
            return std::unexpected(std::move(r.error()));
        // Counted as soon as its first item is in, so a later refusal keeps the count.
        if (item.share_id && counted.insert(*item.share_id).second)
            rules.count_download(*item.share_id);
    }
    if (members.empty())
        return refuse(Kind::Selection, "ничего не выбрано");
    return members;
}

} // namespace quillow
