#pragma once
// What a ZIP request is made of: the selected items as the /files handler
// resolved them (or why the selection was refused), the archive's download
// name and the server state used to count downloads.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_server/shares.hpp"

namespace quillow {

struct SelectedItem {
    std::filesystem::path root; // the share's canonical path; link checks are made under it
    std::filesystem::path path; // canonical path of the item
    std::string rel;  // relative to root, "/"-separated as requested; empty for a whole share
    std::string name; // member name of a file, top folder name of a folder
    std::optional<std::string> share_id;
    bool is_dir = false;
};

// A refused selection: answered with text_response(status, message).
struct SelectionError {
    unsigned status = 400;
    std::string message;
};

using Selection = std::expected<std::vector<SelectedItem>, SelectionError>;

struct ZipRequest {
    Selection selection;
    std::string zip_name;
    FileServerState state;
};

} // namespace quillow
