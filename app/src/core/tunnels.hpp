#pragma once
// The tunnel supervisor: one frpc process per tunnel, its configuration file,
// its registration in TunnelState and the reader that turns its output into
// events ("frpc-log"/"frpc-exit" for page tunnels, "share-status" for share
// tunnels).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher.hpp"

namespace quillow {

class App;

// The child's environment variable that carries the token; the configuration
// file only names it, so the token never lies on disk in the clear.
inline constexpr std::string_view frpc_token_env = "QUILLOW_AUTHTOKEN";

// Nothing, or "некорректный поддомен": 1 to 63 bytes of a-z, 0-9 and "-",
// neither the first nor the last byte "-". Pure.
std::expected<void, std::string> validate_subdomain(std::string_view subdomain);

// Nothing, or "некорректный домен: {domain}": a host name of labels of
// letters, digits and "-" joined by dots, at most 253 bytes, each label 1 to
// 63 bytes and neither beginning nor ending with "-". frpc reads its file as a
// Go template, so nothing else may reach the server address. Pure.
std::expected<void, std::string> validate_domain(std::string_view domain);

// Nothing, or the refusal of a text that holds "{{" or "}}": frpc would run
// it as a template action before it reads the TOML. Pure.
std::expected<void, std::string> refuse_template_action(std::string_view text);

// Nothing, or the refusal of an id that cannot be a page tunnel's key: empty,
// holding a character a Windows file name cannot hold, or beginning with
// "share-" in any letter case (the share tunnels' keys). Pure.
std::expected<void, std::string> validate_tunnel_id(std::string_view id);

// The command start_tunnel: checks the sub-domain, the id and the domain, then
// spawn_frpc as a page tunnel. Null once the process runs and is registered;
// it does not wait for the tunnel to come up. Run-time task; errors are the
// texts of the checks and of spawn_frpc.
boost::asio::awaitable<CommandResult> start_tunnel(App& app, std::string id, std::string domain,
                                                   std::string authtoken, std::string subdomain,
                                                   std::uint16_t local_port);

struct FrpcParams {
    // Present for a share tunnel: the sub-domain it serves. Absent for a page
    // tunnel.
    std::optional<std::string> share_subdomain;
    std::string key; // names "tunnel-{key}.toml" and the TunnelState entry
    std::string domain;
    std::string authtoken;
    std::string subdomain; // has passed validate_subdomain
    std::uint16_t local_port = 0;
};

// Starts one tunnel, for both kinds, without waiting anywhere:
// 1. reserves `key` in TunnelState; a key that runs or is being started
//    fails with "tunnel already running — stop it first" and writes nothing;
//    so does a value of the file that holds a template action;
// 2. writes the configuration file (0600, in the 0700 application data
//    folder) and starts "frpc -c <file>" from the executable's folder, the
//    token in the child's environment only;
// 3. registers the process under the key and starts its output reader.
// A failure after step 1 gives its reservation back. When the reservation
// was taken away meanwhile (stop_tunnel, the exit), the new process is killed
// and the start fails ("приложение закрывается" during the exit). The reader
// of a share tunnel reports through "share-status" while the key is the
// sub-domain's current one (core/share_store.hpp). Any thread; takes
// TunnelState, never together with ShareState.
std::expected<void, std::string> spawn_frpc(App& app, const FrpcParams& params);

// The configuration file's bytes: 9 lines for a page tunnel, 10 for a share
// tunnel, each ending in "\n"; the token line refers to frpc_token_env. Pure.
std::string frpc_config(const FrpcParams& params);

// The body of a TOML basic string for `text`: quote and backslash escaped,
// control characters as TOML escapes, everything else unchanged. Pure.
std::string toml_basic_escape(std::string_view text);

// What a share tunnel's output line says: {true, ""} for a registered proxy,
// {false, line} for an error, nothing for any other line. Pure.
std::optional<std::pair<bool, std::string>> share_line_status(const std::string& line);

// Emits "share-status" {subdomain, ok, message}. Any thread.
void emit_share_status(App& app, const std::string& subdomain, bool ok, const std::string& message);

} // namespace quillow
