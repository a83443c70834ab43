#pragma once
// The two commands by which shares come and go. Both run as tasks of the
// run-time and hold App::share_ops from their first step to their last, so no
// two of them overlap; ShareState and TunnelState are taken briefly, never
// together (lock order: docs/threads.md).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher.hpp"
#include "core/guarded.hpp"
#include "core/state.hpp"
#include "file_server/runtime.hpp"

namespace quillow {

class App;

// One path that passed the checks, before anything is registered.
struct ShareCandidate {
    std::optional<std::uint64_t> size; // files only
    std::filesystem::path path;        // canonical
    std::string name;                  // its last component, valid UTF-8
    bool is_dir = false;
};

struct RegisteredShares {
    std::uint16_t port = 0;
    std::vector<std::string> ids;      // one per candidate, existing shares included
    std::vector<std::string> inserted; // the ids this call added, in order
};

// Shares `paths` on `subdomain`, starting the file server and the
// sub-domain's tunnel as needed. On failure the registry is as it was (a
// written tunnel configuration and a used key number stay) and the error is
// the user's text. `domain` and `authtoken` serve only a new tunnel.
boost::asio::awaitable<std::expected<std::vector<Share>, std::string>>
start_share(App& app, std::vector<std::string> paths, std::string subdomain, std::string domain,
            std::string authtoken);

// The command: the shares of `paths` as a JSON array of share items.
boost::asio::awaitable<CommandResult> start_share_invoke(App& app, std::vector<std::string> paths,
                                                         std::string subdomain, std::string domain,
                                                         std::string authtoken);

// Makes sure the server runs, then registers one share per candidate under
// one hold of `state`. Errors: the server's start texts, or a failed id draw
// (with what this call inserted taken out again). Called under share_ops,
// without `state` held.
std::expected<RegisteredShares, std::string>
register_shares(Guarded<ShareState>& state, Runtime rt,
                const std::vector<ShareCandidate>& candidates, const std::string& subdomain);

// Takes each of `ids` out of the shares map and hands `error` back.
std::string rollback_inserted(const FileServerState& files, const std::vector<std::string>& ids,
                              std::string error);

// The command: drops the share `id`; stops the sub-domain's tunnel with its
// last share and the server with the very last. Null, always.
boost::asio::awaitable<CommandResult> remove_share(App& app, std::string id);

} // namespace quillow
