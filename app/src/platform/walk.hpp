#pragma once
// What a folder walk asks of the system: a listing that tells each entry's own
// attributes where the system gives them with the listing, and opens of the
// entries by name in the open folder, so that nothing is reached through a
// path that may have changed since it was checked. Thread-safe; no state.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/file.hpp"
#include "platform/fs.hpp"

namespace quillow::platform {

// Paths are native path text, so that a walk need not build a parsed path per entry.
//
// Calls f(name, own) for every entry of the folder ("." and ".." left out),
// in the order the system lists them, until f returns false. `own` is absent
// when the listing does not tell (own_attributes then has to be asked). An
// entry the listing reports as unreadable ends the listing there. False when
// the folder cannot be opened.
bool for_each_dir_entry(
    const std::filesystem::path::value_type* dir,
    const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f);

inline bool
for_each_dir_entry(const std::filesystem::path& dir,
                   const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f) {
    return for_each_dir_entry(dir.c_str(), f);
}

// What every listing does with an entry that the system lists, whatever
// the system: "." and ".." are no entries, the rest goes to `f` with the
// attributes the listing gave. Returns what `f` returns (true for the
// left-out names): false ends the listing.
bool offer_listed_entry(
    std::string_view name, const std::optional<OwnAttributes>& own,
    const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f);

// An entry's own metadata, a link not followed.
struct EntryStat {
    bool is_link = false;
    Metadata metadata; // of the link itself when is_link
    FileId id;
};

// An open folder whose entries are listed, looked at and opened by name.
// Listing is for one thread at a time; the other calls may run on several.
class Folder {
public:
    // Absent when the folder cannot be opened.
    static std::optional<Folder> open(const std::filesystem::path::value_type* path);
    // As open, and absent unless the folder there is still the object `id`
    // (one that a walk accepted earlier).
    static std::optional<Folder> open(const std::filesystem::path::value_type* path, FileId id);
    // The folder that an open File is, sharing its handle; absent when it is
    // not a folder.
    static std::optional<Folder> of(std::shared_ptr<const File> dir);

    FileId id() const { return dir_->id(); }
    const File& handle() const { return *dir_; }

    // As for_each_dir_entry.
    void
    for_each_entry(const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f);
    // own_attributes of the entry `name`.
    std::optional<OwnAttributes> own_attributes(std::string_view name) const;
    // The own metadata of the entry `name`.
    std::optional<EntryStat> stat_entry(std::string_view name) const;
    // File::open_to_check of the entry `name`: opened without read access,
    // so that it can be judged before anything reads it (File::for_reading).
    // With `follow_links` false an entry that is a link (now) is refused
    // rather than followed.
    std::expected<std::shared_ptr<File>, std::string> open_entry(std::string_view name,
                                                                 bool follow_links) const;
    // File::open of the entry `name`, links followed: a regular file or a
    // folder, anything else refused without being opened for reading.
    std::expected<std::shared_ptr<File>, std::string> open_file(std::string_view name) const;

private:
    explicit Folder(std::shared_ptr<const File> dir) : dir_(std::move(dir)) {}
    std::shared_ptr<const File> dir_;
};

} // namespace quillow::platform
