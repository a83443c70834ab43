/*
 * Implements the two share commands. start_share checks every path first, then reserves the
 * sub-domain's tunnel key and registers the candidates through register_shares, which starts the
 * file server when none runs. It spawns frpc only when the key is new, and finally confirms that
 * the key is still current. Any failure after registration goes through undo_start, which removes
 * this call's ids, forgets a new key and stops an idle server. remove_share drops one share; when
 * it was the sub-domain's last, it erases the key from ShareState before killing the child under
 * TunnelState. Both hold app.share_ops throughout, and ShareState and TunnelState are locked one
 * after the other, never nested.
 */
#include "core/share_commands.hpp"

#include <memory>
#include <utility>

#include "core/app.hpp"
#include "core/random_id.hpp"
#include "core/server_life.hpp"
#include "core/share_store.hpp"
#include "core/tunnels.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace quillow {

namespace {

namespace asio = boost::asio;

// Names the path as the caller gave it, not its canonical form, so the user recognises it.
std::string open_failed(const std::string& path, const std::string& reason) {
    return "не удалось открыть «" + path + "»: " + reason;
}

// Every path read and made canonical before anything changes, so a bad one
// costs no undoing.
std::expected<std::vector<ShareCandidate>, std::string>
check_paths(const std::vector<std::string>& paths) {
    std::vector<ShareCandidate> out;
    out.reserve(paths.size());
    for (const std::string& text : paths) {
        std::filesystem::path path = platform::path_from_utf8(text);
        // Metadata comes first: a missing or unreadable path fails here with its own error text,
        // before canonicalisation is tried.
        auto md = platform::metadata(path);
        if (!md)
            return std::unexpected(open_failed(text, md.error()));
        auto canonical = platform::canonical_path(path);
        // The query keeps the system's last error for us.
        if (!canonical)
            return std::unexpected(open_failed(text, platform::last_os_error_text()));
        // The shared name is taken from the canonical path, not the given text; an empty or
        // non-UTF-8 last component is refused because the name is sent to the page in share JSON.
        std::string name = platform::path_to_utf8(canonical->filename());
        if (name.empty() || !platform::is_valid_utf8(name))
            return std::unexpected("имя «" + text +
                                   "» нельзя передать приложению — переименуйте его");
        ShareCandidate c;
        c.is_dir = md->is_dir;
        // Only files record a size; folders keep nullopt, which share_json turns into null.
        if (!c.is_dir)
            c.size = md->size;
        c.path = std::move(*canonical);
        c.name = std::move(name);
        out.push_back(std::move(c));
    }
    return out;
}

// Undo of what one start_share call added, after registration.
void undo_start(App& app, const std::string& subdomain, const std::optional<std::string>& new_key,
                const std::vector<std::string>& inserted) {
    {
        // The inserted ids are removed under one hold of ShareState, which is released before
        // forget_tunnel_key and stop_server_if_idle take it again themselves.
        auto state = app.shares.lock();
        for (const auto& id : inserted)
            remove_share_by_id(state->files, id);
    }
    // new_key is nullopt when an existing key was reused, so a tunnel that other shares still use
    // keeps its key.
    forget_tunnel_key(app.shares, subdomain, new_key);
    // The server stops only when the map is empty, so shares that existed before this call keep it
    // running.
    stop_server_if_idle(app.shares);
}

} // namespace

// Called while the caller still holds ShareState, as register_shares does. It returns `error`
// unchanged so that the call can sit inside std::unexpected.
std::string rollback_inserted(const FileServerState& files, const std::vector<std::string>& ids,
                              std::string error) {
    for (const auto& id : ids)
        remove_share_by_id(files, id);
    return error;
}

std::expected<RegisteredShares, std::string>
register_shares(Guarded<ShareState>& state, Runtime rt,
                const std::vector<ShareCandidate>& candidates, const std::string& subdomain) {
    // The loop exists because start_file_server releases `state` around its bind, and another
    // holder can take the handle before the lock below. Each round checks again and starts a
    // server when none runs.
    while (true) {
        bool running = false;
        {
            auto locked = state.lock();
            running = locked->server.has_value();
        }
        if (!running) {
            auto started = start_file_server(state, rt);
            if (!started)
                return std::unexpected(std::move(started.error()));
        }
        auto locked = state.lock();
        // The server may have been taken away between the start and this lock.
        if (!locked->server)
            continue;

        RegisteredShares out;
        // The server's port; start_share passes it to frpc as the local port.
        out.port = locked->server->addr.port();
        SharesMap& shares = *locked->files.shares;
        for (const ShareCandidate& c : candidates) {
            std::string id;
            // Ids are redrawn until one is unused in the map. A failed draw undoes this call's
            // inserts while the lock is still held, so no partial registration is ever visible.
            do {
                auto drawn = new_random_id();
                if (!drawn)
                    return std::unexpected(
                        rollback_inserted(locked->files, out.inserted, std::move(drawn.error())));
                id = std::move(*drawn);
            } while (get_share(shares, id));

            Share share;
            share.size = c.size;
            share.id = id;
            share.name = c.name;
            share.subdomain = subdomain;
            share.path = c.path;
            share.downloads = 0;
            share.is_dir = c.is_dir;
            // insert_share may answer Existing with an earlier share's id. That id goes into `ids`
            // but not into `inserted`, so a rollback never removes a share another call made.
            InsertOutcome outcome = insert_share(shares, std::move(share));
            if (auto* inserted = std::get_if<Inserted>(&outcome)) {
                out.ids.push_back(inserted->id);
                out.inserted.push_back(inserted->id);
            } else {
                out.ids.push_back(std::get<Existing>(outcome).id);
            }
        }
        return out;
    }
}

asio::awaitable<std::expected<std::vector<Share>, std::string>>
start_share(App& app, std::vector<std::string> paths, std::string subdomain, std::string domain,
            std::string authtoken) {
    // The FIFO guard lives until co_return, serialising this call with remove_share and other
    // start_share calls.
    FifoLock::Guard ops = co_await app.share_ops.acquire();

    if (auto valid = validate_subdomain(subdomain); !valid)
        co_return std::unexpected(valid.error());
    // Checked on every call, also when a running share tunnel would be
    // reused: a refused domain writes and registers nothing.
    if (auto valid = validate_domain(domain); !valid)
        co_return std::unexpected(valid.error());

    // Paths are checked before any key is reserved, so a bad path leaves no key, share or server
    // behind.
    auto candidates = check_paths(paths);
    if (!candidates)
        co_return std::unexpected(std::move(candidates.error()));
    if (candidates->empty())
        co_return std::unexpected("нечего расшаривать — перетащите файл или папку");

    // reservation.key is the sub-domain's key either way. new_key is set only when this call
    // created the key, and only then is frpc spawned below.
    KeyReservation reservation = reserve_tunnel_key(app.shares, subdomain);

    auto registered = register_shares(app.shares, app.runtime(), *candidates, subdomain);
    // register_shares has already rolled back its own inserts, so only the new key and an idle
    // server need undoing here.
    if (!registered) {
        forget_tunnel_key(app.shares, subdomain, reservation.new_key);
        stop_server_if_idle(app.shares);
        co_return std::unexpected(std::move(registered.error()));
    }

    if (reservation.new_key) {
        // A set share_subdomain marks a share tunnel. frpc_config then adds the gui-share- name
        // and the /files location, and the reader reports share status instead of raw lines.
        FrpcParams params;
        params.share_subdomain = subdomain;
        params.key = *reservation.new_key;
        params.domain = std::move(domain);
        params.authtoken = std::move(authtoken);
        params.subdomain = subdomain;
        params.local_port = registered->port;
        // Fails with already_running when TunnelState still holds an entry under this key, for
        // example a share tunnel whose process has not yet been reaped.
        auto spawned = spawn_frpc(app, params);
        if (!spawned) {
            undo_start(app, subdomain, reservation.new_key, registered->inserted);
            co_return std::unexpected(std::move(spawned.error()));
        }
    }

    // A tunnel that has already ended took its key with it.
    if (!is_current_tunnel_key(app.shares, subdomain, reservation.key)) {
        undo_start(app, subdomain, reservation.new_key, registered->inserted);
        co_return std::unexpected("туннель остановился во время запуска — попробуйте ещё раз");
    }

    // Shares are read back under a fresh lock so the result carries their current fields. An id
    // that get_share no longer finds is skipped.
    std::vector<Share> result;
    result.reserve(registered->ids.size());
    {
        auto state = app.shares.lock();
        for (const auto& id : registered->ids)
            if (auto share = get_share(*state->files.shares, id))
                result.push_back(std::move(*share));
    }
    co_return result;
}

// Wraps start_share for the dispatcher: one share_json object per registered id, in the order of
// the given paths; a path that matched an existing share yields that share.
asio::awaitable<CommandResult> start_share_invoke(App& app, std::vector<std::string> paths,
                                                  std::string subdomain, std::string domain,
                                                  std::string authtoken) {
    auto shares = co_await start_share(app, std::move(paths), std::move(subdomain),
                                       std::move(domain), std::move(authtoken));
    if (!shares)
        co_return std::unexpected(std::move(shares.error()));
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const Share& share : *shares)
        items.push_back(share_json(share));
    co_return items;
}

asio::awaitable<CommandResult> remove_share(App& app, std::string id) {
    FifoLock::Guard ops = co_await app.share_ops.acquire();

    std::optional<Share> removed;
    {
        auto state = app.shares.lock();
        // Removing before counting means `left` counts only the other shares still on that
        // sub-domain.
        removed = remove_share_by_id(state->files, id);
    }
    // An unknown id is not an error: the answer is null either way.
    if (!removed)
        co_return nullptr;

    std::uint64_t left = 0;
    {
        auto state = app.shares.lock();
        left = count_shares_on_subdomain(*state->files.shares, removed->subdomain);
    }
    if (left == 0) {
        // The key goes first, so the reader sees the end of a tunnel that is
        // no longer current and stays silent.
        std::optional<std::string> key;
        {
            auto state = app.shares.lock();
            if (auto it = state->tunnels.find(removed->subdomain); it != state->tunnels.end()) {
                key = std::move(it->second);
                state->tunnels.erase(it);
            }
        }
        // The child is killed only after its entry has left TunnelState, so on_end later finds no
        // entry and has nothing to take. An entry whose start is still under way has no child; it
        // is only erased, and spawn_frpc then kills what it launched.
        if (key) {
            auto tunnels = app.tunnels.lock();
            if (auto it = tunnels->children.find(*key); it != tunnels->children.end()) {
                TunnelEntry entry = std::move(it->second);
                tunnels->children.erase(it);
                if (entry.child)
                    (void)entry.child->kill();
            }
        }
    }
    // Runs whether or not a tunnel was stopped; it stops the server only when no share is left at
    // all.
    stop_server_if_idle(app.shares);
    co_return nullptr;
}

} // namespace quillow
