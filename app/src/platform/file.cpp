#include "platform/file.hpp"

#include "platform/slow_storage.hpp"

namespace quillow::platform {

// Below the folder that the slow-storage test hook slows down, an open waits
// as it would there, and what it opens reads slowly.
std::expected<std::shared_ptr<File>, std::string>
File::open_to_check(const std::filesystem::path& path) {
    bool slow = platform::on_slow_storage(path.c_str());
    if (slow)
        wait_for_slow_storage(SlowStep::open);
    auto handle = system_open_to_check(path);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto file = adopt(*handle, false);
    if (file)
        (*file)->slow_ = slow;
    return file;
}

std::expected<std::shared_ptr<File>, std::string> File::for_reading(std::shared_ptr<File> checked) {
    if (checked->readable_)
        return checked;
    // Opening a pipe for reading releases its writer, and a device's driver
    // acts on an open: neither is ever opened to be read.
    if (!checked->metadata_.is_file && !checked->metadata_.is_dir)
        return std::unexpected(not_a_file_error());
    auto handle = checked->system_reopen_for_reading();
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // The same object, so what was read of it still holds.
    auto file = adopt(*handle, true, checked->metadata_, checked->id_);
    file->slow_ = checked->slow_;
    file->disk_ = checked->disk_;
    return file;
}

std::expected<std::shared_ptr<File>, std::string> File::open(const std::filesystem::path& path) {
    auto checked = open_to_check(path);
    if (!checked)
        return checked;
    return for_reading(std::move(*checked));
}

} // namespace quillow::platform
