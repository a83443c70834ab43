#pragma once
// The registry of shares as the file server sees it: the shares map, the flag
// of the page of all shares and its link id. Every function takes the one
// lock that guards what it touches and is safe from any thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quillow {

struct Share {
    std::optional<std::uint64_t> size; // files only, taken at share time
    std::string id;                    // 22 characters; the key in the map
    std::string name;                  // last component of `path`, valid UTF-8
    std::string subdomain;
    std::filesystem::path path; // canonical, absolute
    std::uint64_t downloads = 0;
    bool is_dir = false;
};

struct SharesMap {
    std::mutex mutex;
    std::unordered_map<std::string, Share> map;
};

struct BrowseId {
    std::mutex mutex;
    std::optional<std::string> id;
};

// Three shared handles; copying copies the handles, never the objects.
struct FileServerState {
    std::shared_ptr<SharesMap> shares = std::make_shared<SharesMap>();
    std::shared_ptr<std::atomic<bool>> browse_enabled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<BrowseId> browse_id = std::make_shared<BrowseId>();
};

struct Inserted {
    std::string id;
};
struct Existing {
    std::string id;
};
using InsertOutcome = std::variant<Inserted, Existing>;

std::optional<Share> get_share(SharesMap& shares, const std::string& id);
// De-duplicates on (path, subdomain); the new share is dropped when one exists.
InsertOutcome insert_share(SharesMap& shares, Share share);
// Clears the browse id when the map becomes empty.
std::optional<Share> remove_share_by_id(const FileServerState& files, const std::string& id);
bool shares_empty(SharesMap& shares);
std::uint64_t count_shares_on_subdomain(SharesMap& shares, const std::string& subdomain);
std::unordered_map<std::string, std::uint64_t> download_counts(SharesMap& shares);
// Copies of all shares: folders first, then by lower-cased name (code-point order).
std::vector<Share> sorted_shares(SharesMap& shares);
bool share_order(const Share& a, const Share& b);
void set_browse_enabled(const FileServerState& files, bool enabled);

} // namespace quillow
