/*
 * Functions over the shared share registry. Each one takes the SharesMap mutex or the BrowseId
 * mutex only for its own work, and what it returns is copied out before the lock drops. Insertion
 * de-duplicates on path and subdomain. The browse link id is cleared when the last share is
 * removed or when browsing is turned off.
 */
#include "file_server/shares.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace quillow {

std::optional<Share> get_share(SharesMap& shares, const std::string& id) {
    std::lock_guard lock(shares.mutex);
    auto it = shares.map.find(id);
    if (it == shares.map.end())
        return std::nullopt;
    // Returned by copy, so the caller holds nothing inside the map once the lock is released.
    return it->second;
}

InsertOutcome insert_share(SharesMap& shares, Share share) {
    std::lock_guard lock(shares.mutex);
    // A linear scan per insert. When a match is found, the existing id is returned and the new
    // share is dropped.
    for (const auto& [id, existing] : shares.map) {
        // path == compares component-wise; both sides are canonical.
        if (existing.path == share.path && existing.subdomain == share.subdomain)
            return Existing{id};
    }
    // The id is copied before the share is moved into the map. insert_or_assign replaces any entry
    // under the same id.
    std::string id = share.id;
    shares.map.insert_or_assign(id, std::move(share));
    return Inserted{std::move(id)};
}

std::optional<Share> remove_share_by_id(const FileServerState& files, const std::string& id) {
    std::optional<Share> removed;
    {
        std::lock_guard lock(files.shares->mutex);
        auto it = files.shares->map.find(id);
        if (it == files.shares->map.end())
            return std::nullopt;
        // Moved out before the erase, since erase destroys the entry.
        removed = std::move(it->second);
        files.shares->map.erase(it);
    }
    // The shares lock is released before the browse lock is taken, so the two are never held at
    // once here.
    if (shares_empty(*files.shares)) {
        std::lock_guard lock(files.browse_id->mutex);
        files.browse_id->id.reset();
    }
    return removed;
}

bool shares_empty(SharesMap& shares) {
    std::lock_guard lock(shares.mutex);
    return shares.map.empty();
}

std::uint64_t count_shares_on_subdomain(SharesMap& shares, const std::string& subdomain) {
    std::lock_guard lock(shares.mutex);
    return static_cast<std::uint64_t>(
        std::count_if(shares.map.begin(), shares.map.end(),
                      [&](const auto& entry) { return entry.second.subdomain == subdomain; }));
}

std::unordered_map<std::string, std::uint64_t> download_counts(SharesMap& shares) {
    std::lock_guard lock(shares.mutex);
    std::unordered_map<std::string, std::uint64_t> counts;
    for (const auto& [id, share] : shares.map)
        counts.emplace(id, share.downloads);
    return counts;
}

// Folders sort before files, then by case-insensitive name. For example, a folder "b" sorts before
// a file "A.txt", and "apple" sorts before "Banana".
bool share_order(const Share& a, const Share& b) {
    if (a.is_dir != b.is_dir)
        return a.is_dir;
    // std::string compares as unsigned bytes, which is code-point order for UTF-8.
    return platform::to_lower(a.name) < platform::to_lower(b.name);
}

std::vector<Share> sorted_shares(SharesMap& shares) {
    std::lock_guard lock(shares.mutex);
    std::vector<Share> list;
    list.reserve(shares.map.size());
    for (const auto& entry : shares.map)
        list.push_back(entry.second);
    // Ties (names equal once lowered) keep the map's iteration order.
    std::stable_sort(list.begin(), list.end(), share_order);
    return list;
}

void set_browse_enabled(const FileServerState& files, bool enabled) {
    // Turning browsing off also drops the current link id.
    files.browse_enabled->exchange(enabled);
    if (enabled)
        return;
    std::lock_guard lock(files.browse_id->mutex);
    files.browse_id->id.reset();
}

} // namespace quillow
