#include "platform/walk.hpp"

namespace quillow::platform {

std::optional<Folder> Folder::open(const std::filesystem::path::value_type* path, FileId id) {
    auto folder = open(path);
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
