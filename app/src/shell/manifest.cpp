/*
 * Assembles the fixed application manifest from constants: identity, the single non-resizable
 * window, icons, the one external binary, the embedded page files and the page's capability. A
 * table of service names and their commands is expanded into one grant per command under the key
 * "plugin:SERVICE|COMMAND". Only grants of the "shell" service carry SIDECAR_SCOPE, and the URL
 * and sidecar scopes are filled afterwards. The manifest borrows the two spans it is given, so
 * their tables must outlive it.
 */
#include "shell/manifest.hpp"

#include <utility>

namespace quillow::shell {

namespace {

// One service and the commands granted under it, expanded into capability keys by
// build_app_manifest.
struct ServiceGrants {
    const char* service;
    std::vector<const char*> commands;
};

// Every service's default set, the dialog and link opener's defaults and the
// one execute grant; nothing else of the shell.
const std::vector<ServiceGrants>& granted_commands() {
    // A function-local static, so the table is built once on first call; C++ makes that first
    // initialisation thread-safe.
    static const std::vector<ServiceGrants> grants{
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "shell_version"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"shell", {"execute"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
          "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
          "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
          "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
          "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
          "scale_factor",       "scene_identifier",   "theme",           "title"}},
    };
    return grants;
}

} // namespace

AppManifest build_app_manifest(std::span<const EmbeddedFile> page_files,
                               std::span<const EmbeddedFile> icons) {
    AppManifest m;
    m.product_name = "quillow-gui";
    m.version = "0.1.0";
    m.identifier = "ru.ostrelwerk.quillow";

    WindowManifest window;
    window.title = "QUILLOW Client v0.3.x-rc";
    window.width = 468.0;
    window.height = 800.0;
    window.resizable = false;
    window.https_scheme = true;
    // The windows vector holds just this window, with the default label "main" that both the
    // capability's window list and each grant's window list name.
    m.windows.push_back(std::move(window));

    m.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
               "icons/icon.ico"};
    m.external_bin = {"binaries/frpc"};
    // Spans, not copies: the manifest points into the caller's file tables.
    m.window_icon = icons;
    m.page_dir = "../src";
    m.global_bridge = true;
    // No policy is set at this level; the page scheme's responses still carry PAGE_FRAME_POLICY as
    // their own header.
    m.csp = std::nullopt;
    m.assets = page_files;

    PageCapability& cap = m.capability;
    cap.windows = {"main"};
    // For example the "dialog" entry with "open" yields the key "plugin:dialog|open", holding one
    // grant with no scope, windows {"main"} and local_only true.
    for (const auto& service : granted_commands()) {
        for (const char* command : service.commands) {
            CommandGrant grant;
            // Only "shell" grants get a scope, and check_permission runs its sidecar check exactly
            // when a grant's scope equals SIDECAR_SCOPE.
            if (std::string_view(service.service) == "shell")
                grant.scope = SIDECAR_SCOPE;
            // Assignment replaces any earlier entry, so a command listed twice still leaves one
            // grant under its key.
            cap.grants[std::string("plugin:") + service.service + "|" + command] = {grant};
        }
    }
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
        cap.url_scope.allow.push_back({{"url", pattern}});
    // Shaped to match check_sidecar's lookup: a "name" equal to the requested program and
    // "sidecar" true.
    cap.sidecar_scope.allow.push_back({{"name", "binaries/frpc"}, {"sidecar", true}});
    return m;
}

} // namespace quillow::shell
