#include "support/system.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillow::test {

std::optional<std::string> wine_version() {
    return std::nullopt;
}

std::optional<std::string> links_unavailable() {
    return std::nullopt;
}

void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

bool set_hidden_attribute(const std::filesystem::path&) {
    return false;
}

bool set_system_attribute(const std::filesystem::path&) {
    return false;
}

std::shared_ptr<void> hold_without_read_sharing(const std::filesystem::path&) {
    return nullptr;
}

bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

std::optional<bool> only_user_may_open(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return (st.st_mode & 077) == 0 && st.st_uid == ::getuid();
}

} // namespace quillow::test
