#pragma once
// The check of every page call to one of the shell's own services against
// the manifest's grants and scopes. Pure; any thread. The page's own
// commands never come here.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/manifest.hpp"

namespace quillow::shell {

struct ServiceCall {
    std::string service; // "window" of "plugin:window|title"
    std::string command; // "title"
};

// "plugin:NAME|CMD" split, or nullopt for a name of another form.
std::optional<ServiceCall> parse_service_call(std::string_view name);

struct CallOrigin {
    std::string window_label; // the calling window
    bool local = false;       // the call comes from the page's own content
};

struct Granted {
    std::optional<int> scope; // the grant's command scope, handed to the command
};

// Allowed: the grant that holds. Refused: the shell's text. The link opener's
// open_url gets the URL scope; the execute grant's scope allows only a
// program of the sidecar scope, as a sidecar, without arguments, that is
// also shipped beside the executable. `args` is the call's argument object.
std::expected<Granted, std::string> check_permission(const AppManifest& manifest,
                                                     const ServiceCall& call,
                                                     const CallOrigin& origin,
                                                     const nlohmann::json& args);

// True when `text` matches `pattern`, where '*' stands for any text.
bool matches_pattern(std::string_view pattern, std::string_view text);

} // namespace quillow::shell
