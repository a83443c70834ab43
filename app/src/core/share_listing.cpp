/*
 * Builds the page's share table from ShareState. list_shares sorts the shares, reuses or draws the
 * browse id and sizes each share under a single walk budget, then releases the lock and assembles
 * the JSON. share_counters copies only the download counts under the lock. Both assemble their
 * JSON after unlocking, from copies.
 */
#include "core/share_listing.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/random_id.hpp"
#include "core/share_store.hpp"
#include "file_server/browse.hpp"

namespace quillow {

namespace {

using Json = nlohmann::ordered_json;

// The stored browse id, drawn and stored when absent. Takes the browse id's
// lock.
std::expected<std::string, std::string> current_browse_id(BrowseId& browse) {
    // The browse id's own mutex makes the draw and the store one step, so two callers never store
    // different ids.
    std::lock_guard lock(browse.mutex);
    if (browse.id)
        return *browse.id;
    auto drawn = new_random_id();
    if (!drawn)
        return std::unexpected(std::move(drawn.error()));
    // Once stored, the id is reused by later calls until something clears it.
    browse.id = *drawn;
    return std::move(*drawn);
}

} // namespace

CommandResult list_shares(App& app) {
    auto state = app.shares.lock();
    const FileServerState& files = state->files;
    std::vector<Share> items = sorted_shares(*files.shares);

    bool browse_enabled = files.browse_enabled->load();
    std::optional<std::string> browse_id;
    // No id is drawn for an empty list or while browsing is off; browse_id is null then.
    if (!items.empty() && browse_enabled) {
        auto id = current_browse_id(*files.browse_id);
        if (!id)
            return std::unexpected(std::move(id.error()));
        browse_id = std::move(*id);
    }

    // One budget for the whole call: a big folder leaves lower bounds for
    // those after it rather than holding the window up.
    std::uint64_t budget = SIZE_WALK_BUDGET;
    Json sizes = Json::object();
    for (const Share& share : items) {
        // Files use their recorded size without touching the disk, and a missing size counts as 0;
        // only folders spend the budget.
        SizeInfo size = share.is_dir ? folder_size(share.path, share.path, "", budget)
                                     : SizeInfo{false, true, share.size.value_or(0)};
        sizes[share.id] = size_text(size);
    }
    // The lock is released before JSON building, since items and sizes are already copies.
    state.unlock();

    Json out = Json::object();
    out["browse_enabled"] = browse_enabled;
    out["browse_id"] = browse_id ? Json(*browse_id) : Json(nullptr);
    // The sub-domain is that of the first sorted share, or null when there are no shares.
    out["subdomain"] = items.empty() ? Json(nullptr) : Json(items.front().subdomain);
    Json list = Json::array();
    for (const Share& share : items)
        list.push_back(share_json(share));
    out["items"] = std::move(list);
    out["sizes"] = std::move(sizes);
    return out;
}

CommandResult share_counters(App& app) {
    auto state = app.shares.lock();
    auto counts = download_counts(*state->files.shares);
    state.unlock();
    Json out = Json::object();
    for (const auto& [id, downloads] : counts)
        out[id] = downloads;
    return out;
}

} // namespace quillow
