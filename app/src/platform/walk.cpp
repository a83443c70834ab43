/*
 * Filters listed entries and builds Folders that are checked: by path and identity, or from an
 * open File that must be a folder.
 */
#include "platform/walk.hpp"

namespace quillow::platform {

bool offer_listed_entry(
    std::string_view name, const std::optional<OwnAttributes>& own,
    const std::function<bool(std::string_view, std::optional<OwnAttributes>)>& f) {
    if (name == "." || name == "..")
        return true;
    return f(name, own);
}

std::optional<Folder> Folder::open(const std::filesystem::path::value_type* path, FileId id) {
    auto folder = open(path);
    // A different object now at `path` is refused.
    if (!folder || folder->id() != id)
        return std::nullopt;
    return folder;
}

std::optional<Folder> Folder::of(std::shared_ptr<const File> dir) {
    if (!dir || !dir->metadata().is_dir)
        return std::nullopt;
    return Folder(std::move(dir));
}

} // namespace quillow::platform
