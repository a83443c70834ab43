#pragma once
// The application's fixed description: identity, its one window, the page's
// files and what the page may call of the shell's own services. Built once
// from constants at start; read-only afterwards, any thread.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/embedded.hpp"

namespace quillow::shell {

struct WindowManifest {
    std::string label = "main";
    std::string url = "index.html";
    std::string title;
    double width = 800.0; // logical pixels, inner size
    double height = 600.0;
    bool resizable = true;
    bool https_scheme = false;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    bool shadow = true;
    bool closable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool center = false;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool drag_drop = true; // files dropped on the window reach the page with their paths
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool incognito = false;
    bool javascript = true;
    bool link_preview = true;
    bool autofill = true;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<std::string> user_agent, proxy_url, additional_browser_args, background_color,
        data_directory, parent, window_class;
};

struct CommandGrant {
    std::optional<int> scope; // the number of the command scope the grant carries
    std::vector<std::string> windows{"main"};
    std::vector<std::string> webviews;
    bool local_only = true;
};

struct Scope {
    std::vector<nlohmann::ordered_json> allow;
    std::vector<nlohmann::ordered_json> deny;
};

struct PageCapability {
    std::vector<std::string> windows{"main"};
    std::map<std::string, std::vector<CommandGrant>> grants; // "plugin:NAME|CMD"
    std::vector<std::string> denied;
    Scope url_scope;
    Scope sidecar_scope; // command scope 1
};

struct AppManifest {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowManifest> windows;
    std::vector<std::string> icons;
    std::vector<std::string> external_bin;
    std::span<const EmbeddedFile> window_icon; // PNG images of the window's icon
    std::string page_dir;
    bool global_bridge = false;
    std::optional<std::string> csp;
    std::span<const EmbeddedFile> assets;
    PageCapability capability;
};

// The scope number that the process launcher's execute grant carries.
inline constexpr int SIDECAR_SCOPE = 1;

// The whole manifest, from constants and the tables given. No failure.
AppManifest build_app_manifest(std::span<const EmbeddedFile> page_files,
                               std::span<const EmbeddedFile> icons);

} // namespace quillow::shell
