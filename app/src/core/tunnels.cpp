/*
 * Starts frpc tunnels and follows their output. spawn_frpc checks values, reserves the key with a
 * numbered TunnelEntry, writes a private TOML config, and launches frpc with the token in its
 * environment. It attaches the child only if the entry still carries its start number, then reads
 * process events in a coroutine on app.io. give_back, on_end and the attach step each touch an
 * entry only when its number matches, so a newer start or a stop is never undone by an older one.
 * Share tunnels also answer to ShareState's current key: their lines count only while it is
 * current, and their end erases it.
 */
#include "core/tunnels.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/share_store.hpp"
#include "platform/app_paths.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace quillow {

namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

constexpr const char* already_running = "tunnel already running — stop it first";
constexpr const char* app_closing = "приложение закрывается";

// Wraps escaped text in double quotes, giving a TOML basic string.
std::string toml_quoted(std::string_view text) {
    // Appended, not `"\"" + std::string&&`: g++ 12 sees a false overlap there (-Wrestrict).
    std::string out = "\"";
    out += toml_basic_escape(text);
    out += '"';
    return out;
}

// A start owns its entry only while the entry still carries its number.
void give_back(App& app, const std::string& key, std::uint64_t start) {
    // An entry is erased only while it still has this start number and no child: once a child is
    // attached or a newer start holds the key, it is not this start's to drop.
    auto state = app.tunnels.lock();
    auto it = state->children.find(key);
    if (it != state->children.end() && it->second.start == start && !it->second.child)
        state->children.erase(it);
}

struct FrpcReader {
    std::string key;
    std::optional<std::string> share_subdomain;
    std::shared_ptr<platform::ProcessEvents> events;
    std::uint64_t start = 0; // the start whose process this reader watches
};

// Page tunnels forward every line as frpc-log. Lines of a share tunnel are dropped once its key is
// no longer current; otherwise only the lines share_line_status classifies become share-status
// events.
void on_line(App& app, const FrpcReader& reader, const std::string& bytes) {
    // Process output may not be valid UTF-8, and JSON strings must be.
    std::string text = platform::lossy_utf8(bytes);
    if (!reader.share_subdomain) {
        ordered_json payload;
        payload["id"] = reader.key;
        payload["line"] = std::move(text);
        app.services.emitter.emit("frpc-log", payload);
        return;
    }
    if (!is_current_tunnel_key(app, *reader.share_subdomain, reader.key))
        return;
    if (auto status = share_line_status(text))
        emit_share_status(app, *reader.share_subdomain, status->first, status->second);
}

void on_end(App& app, const FrpcReader& reader, std::optional<int> code) {
    // The entry goes before anyone hears of the end, so a start that follows
    // the end event never finds the ended process still registered.
    std::unique_ptr<platform::ChildProcess> ended;
    {
        auto state = app.tunnels.lock();
        auto it = state->children.find(reader.key);
        if (it != state->children.end() && it->second.start == reader.start) {
            ended = std::move(it->second.child);
            state->children.erase(it);
        }
    }
    ended.reset(); // the process has ended: let go without killing

    if (!reader.share_subdomain) {
        ordered_json payload;
        payload["id"] = reader.key;
        payload["code"] = code ? ordered_json(*code) : ordered_json(nullptr);
        app.services.emitter.emit("frpc-exit", payload);
        return;
    }
    // The key is erased only if it is still this reader's. A tunnel stopped by remove_share, which
    // took the key first, therefore ends silently, and a newer reservation's key is left alone.
    bool removed = false;
    {
        auto shares = app.shares.lock();
        auto it = shares->tunnels.find(*reader.share_subdomain);
        if (it != shares->tunnels.end() && it->second == reader.key) {
            shares->tunnels.erase(it);
            removed = true;
        }
    }
    if (removed)
        emit_share_status(app, *reader.share_subdomain, false,
                          "процесс завершился с кодом " + std::to_string(code.value_or(-1)));
}

asio::awaitable<void> read_frpc_output(App* app, FrpcReader reader) {
    for (;;) {
        // nullopt means the event stream is over, which ends the coroutine.
        std::optional<platform::ProcessEvent> event = co_await reader.events->next();
        if (!event)
            co_return;
        switch (event->kind) {
        case platform::ProcessEvent::Kind::Stdout:
        case platform::ProcessEvent::Kind::Stderr:
            on_line(*app, reader, event->data);
            break;
        case platform::ProcessEvent::Kind::Error:
            break; // a failed pipe read or wait: the end still follows
        case platform::ProcessEvent::Kind::Terminated:
            on_end(*app, reader, event->code);
            break;
        }
    }
}

} // namespace

// Accepts 1 to 63 lowercase letters, digits or hyphens, with no hyphen at either end. Example:
// "my-files" passes; "My-files" and "a-" fail.
std::expected<void, std::string> validate_subdomain(std::string_view subdomain) {
    auto refuse = [] { return std::unexpected(std::string("некорректный поддомен")); };
    if (subdomain.empty() || subdomain.size() > 63)
        return refuse();
    for (char c : subdomain) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return refuse();
    }
    if (subdomain.front() == '-' || subdomain.back() == '-')
        return refuse();
    return {};
}

// Splits on dots. Each label needs 1 to 63 ASCII letters, digits or hyphens, with no hyphen at
// either end; "a..b" and a leading or trailing dot yield an empty label and fail.
std::expected<void, std::string> validate_domain(std::string_view domain) {
    auto refuse = [&] { return std::unexpected("некорректный домен: " + std::string(domain)); };
    if (domain.empty() || domain.size() > 253)
        return refuse();
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = domain.find('.', start);
        std::string_view label = domain.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return refuse();
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
            if (!ok)
                return refuse();
        }
        if (dot == std::string_view::npos)
            return {};
        start = dot + 1;
    }
}

// Either brace pair anywhere is refused, because frpc renders the config as a template before
// reading it.
std::expected<void, std::string> refuse_template_action(std::string_view text) {
    if (text.find("{{") == std::string_view::npos && text.find("}}") == std::string_view::npos)
        return {};
    return std::unexpected("a tunnel configuration value may not hold {{ or }}: " +
                           std::string(text));
}

// The id becomes the TunnelState key and part of the file name tunnel-{id}.toml, so file-name
// characters are refused. The "share-" prefix belongs to share tunnel keys.
std::expected<void, std::string> validate_tunnel_id(std::string_view id) {
    auto refuse = [] {
        return std::unexpected(std::string(
            "invalid tunnel id: it must not be empty, must not begin with \"share-\" and must "
            "not contain < > : \" / \\ | ? * or control characters"));
    };
    if (id.empty())
        return refuse();
    for (char c : id) {
        if (static_cast<unsigned char>(c) < 0x20)
            return refuse();
        if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
            return refuse();
    }
    // Windows compares file names without regard to case: "SHARE-x" would
    // still write over a share tunnel's configuration there.
    constexpr std::string_view share = "share-";
    // Example: "Share-Docs" lowercases its first six characters to "share-" and is refused; an id
    // shorter than six characters skips the check.
    if (id.size() >= share.size()) {
        bool same = true;
        for (std::size_t i = 0; i < share.size(); ++i) {
            char c = id[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            same = same && c == share[i];
        }
        if (same)
            return refuse();
    }
    return {};
}

asio::awaitable<CommandResult> start_tunnel(App& app, std::string id, std::string domain,
                                            std::string authtoken, std::string subdomain,
                                            std::uint16_t local_port) {
    if (auto valid = validate_subdomain(subdomain); !valid)
        co_return std::unexpected(valid.error());
    if (auto valid = validate_tunnel_id(id); !valid)
        co_return std::unexpected(valid.error());
    if (auto valid = validate_domain(domain); !valid)
        co_return std::unexpected(valid.error());
    // A nullopt share_subdomain marks a page tunnel, and the id becomes its key.
    FrpcParams params{std::nullopt,         std::move(id),        std::move(domain),
                      std::move(authtoken), std::move(subdomain), local_port};
    if (auto spawned = spawn_frpc(app, params); !spawned)
        co_return std::unexpected(spawned.error());
    co_return nullptr;
}

std::string toml_basic_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default: {
            auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f) {
                char escape[7];
                std::snprintf(escape, sizeof escape, "\\u%04X", byte);
                out += escape;
            } else {
                out += c;
            }
        }
        }
    }
    return out;
}

std::string frpc_config(const FrpcParams& params) {
    // Share tunnels are named gui-share-{subdomain} and page tunnels gui-{subdomain}.
    std::string name = (params.share_subdomain ? "gui-share-" : "gui-") + params.subdomain;
    std::string out;
    out += "serverAddr = " + toml_quoted(params.domain) + "\n";
    out += "serverPort = 7000\n";
    // frpc renders the file as a template before it reads it.
    out += "metadatas.authtoken = \"{{ .Envs." + std::string(frpc_token_env) + " }}\"\n";
    out += "\n";
    out += "[[proxies]]\n";
    out += "name = " + toml_quoted(name) + "\n";
    out += "type = \"http\"\n";
    out += "localPort = " + std::to_string(params.local_port) + "\n";
    out += "subdomain = " + toml_quoted(params.subdomain) + "\n";
    // Share tunnels expose only the /files path of the local server.
    if (params.share_subdomain)
        out += "locations = [" + toml_quoted("/files") + "]\n";
    return out;
}

// The success phrase is checked first, so a line containing both it and "error" counts as success.
// The final check finds "error" in any case, for example "ERROR".
std::optional<std::pair<bool, std::string>> share_line_status(const std::string& line) {
    if (line.find("start proxy success") != std::string::npos)
        return std::pair{true, std::string()};
    if (line.find("login to server error") != std::string::npos ||
        line.find("[E]") != std::string::npos ||
        platform::to_lower(line).find("error") != std::string::npos)
        return std::pair{false, line};
    return std::nullopt;
}

void emit_share_status(App& app, const std::string& subdomain, bool ok,
                       const std::string& message) {
    ordered_json payload;
    payload["subdomain"] = subdomain;
    payload["ok"] = ok;
    payload["message"] = message;
    app.services.emitter.emit("share-status", payload);
}

std::expected<void, std::string> spawn_frpc(App& app, const FrpcParams& params) {
    // The callers have checked each value already; this is the last word
    // before frpc renders the file: no value of ours becomes a template action.
    for (std::string_view value :
         {std::string_view(params.domain), std::string_view(params.subdomain)}) {
        if (auto plain = refuse_template_action(value); !plain)
            return std::unexpected(plain.error());
    }
    // The reservation makes a start under way count as running: two starts of
    // one key never both get past here.
    std::uint64_t start = 0;
    {
        auto state = app.tunnels.lock();
        if (state->children.contains(params.key))
            return std::unexpected(already_running);
        // Pre-incremented, so start numbers begin at 1 and each start gets a fresh one.
        start = ++state->next_start;
        state->children.emplace(params.key, TunnelEntry{start, nullptr});
    }
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        give_back(app, params.key, start);
        return std::unexpected(std::move(text));
    };

    // Every failure from here on goes through `fail`, which releases the reservation.
    auto dir = platform::app_data_dir();
    if (!dir)
        return fail(dir.error());
    if (auto made = platform::create_private_dir(*dir); !made)
        return fail(made.error());
    if (auto made = platform::make_dir_private(*dir); !made)
        return fail(made.error());
    // Each key has one config file, which a later start of the same key writes over.
    std::filesystem::path path = *dir / ("tunnel-" + params.key + ".toml");
    if (auto written = platform::write_private_file(path, frpc_config(params)); !written)
        return fail(written.error());
    std::string path_text = platform::path_to_utf8(path);
    if (!platform::is_valid_utf8(path_text))
        return fail("bad config path");

    // The token reaches frpc only through its environment, and the config refers to it by
    // template.
    auto spawned = app.services.launcher.spawn(
        "frpc", {"-c", path_text},
        {{std::string(frpc_token_env), toml_basic_escape(params.authtoken)}});
    if (!spawned)
        return fail(spawned.error());

    {
        auto state = app.tunnels.lock();
        auto it = state->children.find(params.key);
        // A stop or an exit during the launch means the new child is not kept: it is killed, and
        // its entry is erased if it is still this start's.
        bool ours = it != state->children.end() && it->second.start == start;
        bool exiting = EXITING.load();
        if (ours && !exiting) {
            it->second.child = std::move(spawned->child);
        } else {
            if (ours)
                state->children.erase(it);
            // TunnelState is released before the kill, so the kill does not run under the lock.
            state.unlock();
            (void)spawned->child->kill();
            return std::unexpected(exiting ? app_closing : "tunnel stopped while it was starting");
        }
    }

    FrpcReader reader{params.key, params.share_subdomain, std::move(spawned->events), start};
    // Any exception escaping the reader aborts the process after a message on stderr.
    asio::co_spawn(app.io(), read_frpc_output(&app, std::move(reader)), [](std::exception_ptr e) {
        if (!e)
            return;
        std::fputs("quillow: a tunnel output reader failed with an exception\n", stderr);
        std::abort();
    });
    return {};
}

} // namespace quillow
