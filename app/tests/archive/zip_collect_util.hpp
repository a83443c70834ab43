/*
 * Builds collection inputs for the tests and turns results into text that can be compared. It
 * provides items with canonical root and path, member names in order, a refusal as its kind and
 * message, a state holding shares with the given ids, and a collect that applies that state's walk
 * rules.
 */
#pragma once
// Helpers of the collection tests: selections, refusals as text, shares.
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "archive/zip_collect.hpp"
#include "file_server/shares.hpp"
#include "file_server/zip_route.hpp"
#include "platform/fs.hpp"

namespace quillow::testing {

namespace fs = std::filesystem;

// Share roots and selected paths are final paths, as the file server has them.
inline fs::path canon(const fs::path& p) {
    // A path that cannot be resolved, such as one that does not exist, is used as given.
    return platform::canonical_path(p).value_or(p);
}

inline SelectedItem folder_item(const fs::path& root, std::string name, std::string share = "s1") {
    // The root is also the selected path; true marks a folder, where file_item passes false for a
    // file.
    return SelectedItem{canon(root), canon(root), "", std::move(name), std::move(share), true};
}

inline SelectedItem file_item(const fs::path& root, const fs::path& file, std::string name,
                              std::string share = "s1") {
    return SelectedItem{canon(root), canon(file), "", std::move(name), std::move(share), false};
}

inline std::vector<std::string> names(const std::vector<ZipEntry>& members) {
    std::vector<std::string> out;
    for (const auto& m : members)
        out.push_back(m.name);
    return out;
}

// Returns "accepted" for a member list, so a comparison with an expected refusal fails with
// readable text.
inline std::string refusal(const std::expected<std::vector<ZipEntry>, ZipRefusal>& r) {
    if (r)
        return "accepted";
    switch (r.error().kind) {
    case ZipRefusal::Kind::Selection:
        return "selection: " + r.error().message;
    case ZipRefusal::Kind::Limit:
        return "limit: " + r.error().message;
    case ZipRefusal::Kind::Locked:
        return "locked: " + r.error().message;
    }
    return "?";
}

inline FileServerState state_with(std::initializer_list<const char*> ids) {
    FileServerState st;
    for (const char* id : ids)
        st.shares->map[id] = Share{std::nullopt, id, id, "sub", "/", 0, true};
    return st;
}

// The collection with the file server's own rules.
inline std::expected<std::vector<ZipEntry>, ZipRefusal> collect(std::vector<SelectedItem> items,
                                                                const FileServerState& st) {
    return collect_zip_entries(std::move(items), zip_walk_rules(st));
}

} // namespace quillow::testing
