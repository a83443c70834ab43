#pragma once
// What a folder walk asks of the system: a listing that tells each entry's own
// attributes where the system gives them with the listing, and the open probe
// that proves a file can be read. Thread-safe; no state.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/native_handle.hpp"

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

struct Probe {
    Metadata metadata;                              // following links
    bool readable = false;                          // it could be opened for reading (then closed)
    std::optional<std::filesystem::path> canonical; // folders opened for reading: their final path
};

// Opens the path for reading (links followed, without waiting on a pipe) and
// closes it at once. When the open fails, the metadata is read by path and
// `readable` is false. Absent when not even the metadata can be read.
std::optional<Probe> probe_for_reading(const std::filesystem::path::value_type* path);
inline std::optional<Probe> probe_for_reading(const std::filesystem::path& path) {
    return probe_for_reading(path.c_str());
}

// An open folder whose entries are listed and probed by name, without the
// system resolving the folder's whole path again for every entry. Listing is
// for one thread at a time; probes and own_attributes may run on several.
class Folder {
public:
    // Absent when the folder cannot be opened.
    static std::optional<Folder> open(const std::filesystem::path::value_type* path);
    Folder(Folder&& other) noexcept
        : handle_(std::exchange(other.handle_, closed)), path_(std::move(other.path_)) {}
    Folder& operator=(Folder&&) = delete;
    Folder(const Folder&) = delete;
    ~Folder();

    // As for_each_dir_entry.
    void
    for_each_entry(const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f);
    // own_attributes of the entry `name`.
    std::optional<OwnAttributes> own_attributes(std::string_view name) const;
    // probe_for_reading of the entry `name`; `canonical` may be absent where
    // probe_for_reading would have it.
    std::optional<Probe> probe(std::string_view name) const;
    // File::open of the entry `name`.
    std::expected<std::shared_ptr<File>, std::string> open_file(std::string_view name) const;

private:
    static constexpr NativeHandle closed{-1};
    Folder(NativeHandle handle, std::filesystem::path::string_type path)
        : handle_(handle), path_(std::move(path)) {}
    NativeHandle handle_;
    // Where entries can be opened only by their whole path, the folder's.
    std::filesystem::path::string_type path_;
};

} // namespace quillow::platform
