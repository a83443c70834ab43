#pragma once
// Share tunnel keys of sub-domains, and the JSON form of a share.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/guarded.hpp"
#include "core/state.hpp"
#include "file_server/shares.hpp"

namespace quillow {

class App;

struct KeyReservation {
    std::optional<std::string> new_key; // present only when this call made the key
    std::string key;                    // the sub-domain's tunnel key
};

// The sub-domain's current key, or a new "share-{subdomain}-{seq}" that
// becomes current (the counter grows by one for every new key, over all
// sub-domains). Takes `state`: call without holding it. Any thread.
KeyReservation reserve_tunnel_key(Guarded<ShareState>& state, const std::string& subdomain);

// Whether `key` is still the sub-domain's current tunnel key. Takes `state`:
// call without holding it. Any thread.
bool is_current_tunnel_key(Guarded<ShareState>& state, const std::string& subdomain,
                           const std::string& key);
bool is_current_tunnel_key(App& app, const std::string& subdomain, const std::string& key);

// Drops the sub-domain's key only while it is still `key`; no key (a reused
// reservation) does nothing and takes no lock. Takes `state` otherwise: call
// without holding it. Any thread.
void forget_tunnel_key(Guarded<ShareState>& state, const std::string& subdomain,
                       const std::optional<std::string>& key);

// {"id","kind","name","size","downloads","subdomain"} in this order; kind is
// "folder" or "file", size null for a folder. Pure.
nlohmann::ordered_json share_json(const Share& share);

} // namespace quillow
