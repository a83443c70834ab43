#include "platform/walk.hpp"

#include "platform/slow_storage.hpp"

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
    if (!folder || folder->id() != id)
        return std::nullopt;
    return folder;
}

std::optional<Folder> Folder::of(std::shared_ptr<const File> dir) {
    if (!dir || !dir->metadata().is_dir)
        return std::nullopt;
    return Folder(std::move(dir));
}

// Below the folder that the slow-storage test hook slows down, an entry's
// open waits as any open there does, and what it opens reads slowly.
std::expected<std::shared_ptr<File>, std::string> Folder::open_entry(std::string_view name,
                                                                     bool follow_links) const {
    if (dir_->slow_)
        wait_for_slow_storage(SlowStep::open);
    auto file = system_open_entry(name, follow_links);
    if (file)
        (*file)->slow_ = dir_->slow_;
    return file;
}

std::expected<std::shared_ptr<File>, std::string> Folder::open_file(std::string_view name) const {
    if (dir_->slow_)
        wait_for_slow_storage(SlowStep::open);
    auto file = system_open_file(name);
    if (file)
        (*file)->slow_ = dir_->slow_;
    return file;
}

} // namespace quillow::platform
