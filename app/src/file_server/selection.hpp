#pragma once
// What a ZIP request is made of: the selected items as the /files handler
// resolved them (or why the selection was refused), the archive's download
// name, the server state used to count downloads and the turn its blocking
// work takes.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive/zip_collect.hpp"
#include "file_server/shares.hpp"

namespace quillow {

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
    // Whose turn its blocking work waits for: the share's id, or the browse
    // id for a selection of shares.
    std::string storage_key;
};

} // namespace quillow
