#include "core/credentials.hpp"

namespace quillow {

std::expected<std::filesystem::path, std::string> auth_file_path() {
    return std::unexpected("unknown path");
}

std::string serialize_saved_auth(const SavedAuth&) { return {}; }

std::expected<SavedAuth, std::string> parse_saved_auth(std::string_view) {
    return std::unexpected("saved credentials are not available yet");
}

CommandResult save_authtoken(App&, const std::string&, const std::string&) {
    return std::unexpected("saved credentials are not available yet");
}

CommandResult load_authtoken(App&) {
    return std::unexpected("saved credentials are not available yet");
}

CommandResult clear_authtoken(App&) {
    return std::unexpected("saved credentials are not available yet");
}

} // namespace quillow
