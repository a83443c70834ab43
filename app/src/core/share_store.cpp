/*
 * Keeps each sub-domain's share tunnel key in ShareState.tunnels, and every function takes the
 * lock once. Reserving creates a key or reuses the current one, and the check compares against it.
 * Forgetting erases only a matching key, so a caller holding an outdated key never removes a newer
 * one.
 */
#include "core/share_store.hpp"

#include "core/app.hpp"

namespace quillow {

KeyReservation reserve_tunnel_key(Guarded<ShareState>& state, const std::string& subdomain) {
    auto s = state.lock();
    if (auto it = s->tunnels.find(subdomain); it != s->tunnels.end())
        return {std::nullopt, it->second};
    // Example: with tunnel_seq 3, sub-domain "docs" gets "share-docs-3" and the counter becomes 4.
    // The next new key for any sub-domain uses 4, so a forgotten key's name is not handed out
    // again.
    std::string key = "share-" + subdomain + "-" + std::to_string(s->tunnel_seq);
    ++s->tunnel_seq;
    s->tunnels[subdomain] = key;
    return {key, key};
}

bool is_current_tunnel_key(Guarded<ShareState>& state, const std::string& subdomain,
                           const std::string& key) {
    auto s = state.lock();
    auto it = s->tunnels.find(subdomain);
    return it != s->tunnels.end() && it->second == key;
}

bool is_current_tunnel_key(App& app, const std::string& subdomain, const std::string& key) {
    return is_current_tunnel_key(app.shares, subdomain, key);
}

void forget_tunnel_key(Guarded<ShareState>& state, const std::string& subdomain,
                       const std::optional<std::string>& key) {
    if (!key)
        return;
    auto s = state.lock();
    auto it = s->tunnels.find(subdomain);
    // The comparison keeps a failed start from erasing a key that a later reservation made after
    // this one was dropped.
    if (it != s->tunnels.end() && it->second == *key)
        s->tunnels.erase(it);
}

nlohmann::ordered_json share_json(const Share& share) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = share.id;
    j["kind"] = share.is_dir ? "folder" : "file";
    j["name"] = share.name;
    j["size"] = share.size ? nlohmann::ordered_json(*share.size) : nlohmann::ordered_json(nullptr);
    j["downloads"] = share.downloads;
    j["subdomain"] = share.subdomain;
    return j;
}

} // namespace quillow
