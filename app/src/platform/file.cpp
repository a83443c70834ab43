#include "platform/file.hpp"

namespace quillow::platform {

std::expected<std::shared_ptr<File>, std::string>
File::open_to_check(const std::filesystem::path& path) {
    auto handle = system_open_to_check(path);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    return adopt(*handle, false);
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
