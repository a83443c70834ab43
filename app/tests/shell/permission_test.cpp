/*
 * Runs check_permission against the manifest built from the embedded files, case by case: which
 * service-call keys are granted, that grants hold only for the window "main" and local content,
 * how the sidecar scope limits shell execute and the URL scope limits open_url, and what each
 * refusal text begins with. Further tests check that every grant has the same single shape, that
 * the page's own commands never parse as service calls, and how matches_pattern treats '*'.
 */
#include "shell/permission.hpp"

#include <gtest/gtest.h>

#include "core/dispatcher.hpp"
#include "shell/embedded.hpp"
#include "shell/manifest.hpp"

namespace quillow::shell {
namespace {

nlohmann::json parse(const char* text) {
    return nlohmann::json::parse(text);
}

// The static local is built once on first use and then shared by every test here.
const AppManifest& manifest() {
    static const AppManifest m = build_app_manifest(embedded_page_files(), embedded_icons());
    return m;
}

// One call to check: its key, its JSON arguments and where it comes from; refusal defaults to
// empty, which every error text starts with, so such a case checks only that the call was refused.
struct Case {
    const char* name;   // the page's call
    const char* args;   // its argument object
    const char* window; // the calling window
    bool local;         // from the page's own content
    bool allowed;
    const char* refusal = ""; // start of the refusal text
};

TEST(PermissionCheck, GrantsAndScopes) {
    // These cases also show that args given as an empty array pass while any other args value is
    // refused, and that an upper-case scheme misses the lower-case URL patterns.
    const Case cases[] = {
        // granted keys
        {"plugin:window|title", "{}", "main", true, true},
        {"plugin:window|inner_size", "{}", "main", true, true},
        {"plugin:window|scale_factor", "{}", "main", true, true},
        {"plugin:app|version", "{}", "main", true, true},
        {"plugin:event|listen", R"({"event":"frpc-log"})", "main", true, true},
        {"plugin:dialog|open", "{}", "main", true, true},
        {"plugin:tray|set_title", "{}", "main", true, true},
        // window setters, clipboard commands and unknown keys are refused
        {"plugin:window|set_size", "{}", "main", true, false, "plugin:window|set_size not allowed"},
        {"plugin:window|set_title", "{}", "main", true, false, "plugin:window|set_title not"},
        {"plugin:webview|set_webview_size", "{}", "main", true, false,
         "plugin:webview|set_webview"},
        {"plugin:window|create", "{}", "main", true, false, "plugin:window|create not allowed"},
        {"plugin:clipboard-manager|write_text", R"({"text":"x"})", "main", true, false,
         "plugin:clipboard-manager|write_text not allowed"},
        {"plugin:nothing|here", "{}", "main", true, false, "plugin:nothing|here not allowed"},
        {"plugin:shell|spawn", R"({"program":"binaries/frpc"})", "main", true, false,
         "plugin:shell|spawn not allowed"},
        {"plugin:shell|kill", "{}", "main", true, false, "plugin:shell|kill not allowed"},
        // the grants hold for the window "main" and local content only
        {"plugin:window|title", "{}", "other", true, false, "plugin:window|title not allowed on"},
        {"plugin:window|title", "{}", "main", false, false, "plugin:window|title not allowed on"},
        // the sidecar: binaries/frpc as a sidecar without arguments only
        {"plugin:shell|execute", R"({"program":"binaries/frpc","sidecar":true})", "main", true,
         true},
        {"plugin:shell|execute", R"({"program":"binaries/frpc","sidecar":true,"args":[]})", "main",
         true, true},
        {"plugin:shell|execute", R"({"program":"binaries/frpc","sidecar":true,"args":["-c"]})",
         "main", true, false, "program binaries/frpc may not be started with arguments"},
        {"plugin:shell|execute", R"({"program":"binaries/frpc","sidecar":true,"args":"-c x"})",
         "main", true, false, "program binaries/frpc may not be started with arguments"},
        {"plugin:shell|execute", R"({"program":"binaries/frpc"})", "main", true, false,
         "program binaries/frpc is not allowed by the sidecar scope"},
        {"plugin:shell|execute", R"({"program":"binaries/other","sidecar":true})", "main", true,
         false, "program binaries/other is not allowed by the sidecar scope"},
        {"plugin:shell|execute", R"({"program":"/bin/sh","sidecar":true})", "main", true, false,
         "program /bin/sh is not allowed by the sidecar scope"},
        // openUrl within the URL scope
        {"plugin:opener|open_url", R"({"url":"https://account.quillow.ru/"})", "main", true, true},
        {"plugin:opener|open_url", R"({"url":"http://127.0.0.1:3000/"})", "main", true, true},
        {"plugin:opener|open_url", R"({"url":"mailto:help@quillow.ru"})", "main", true, true},
        {"plugin:opener|open_url", R"({"url":"tel:+70000000000"})", "main", true, true},
        {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", "main", true, false,
         "url file:///etc/passwd is not allowed by the link opener's scope"},
        {"plugin:opener|open_url", R"x({"url":"javascript:alert(1)"})x", "main", true, false,
         "url javascript:alert(1) is not allowed"},
        {"plugin:opener|open_url", R"({"url":"HTTPS://x"})", "main", true, false, "url HTTPS://x"},
        {"plugin:opener|open_url", "{}", "main", true, false, "open_url needs a url text"},
    };
    for (const auto& c : cases) {
        // Every name here has the plugin:service|command form, so a failed parse stops the test at
        // once.
        auto call = parse_service_call(c.name);
        ASSERT_TRUE(call) << c.name;
        auto result =
            check_permission(manifest(), *call, CallOrigin{c.window, c.local}, parse(c.args));
        // The window and the local flag travel in CallOrigin, the arguments as parsed JSON.
        EXPECT_EQ(result.has_value(), c.allowed) << c.name << " " << c.args << " " << c.window;
        // The refusal prefix is checked only when the call was refused; an unexpected success has
        // already failed on the line above.
        if (!c.allowed && !result) {
            EXPECT_TRUE(result.error().starts_with(c.refusal))
                << c.name << " " << c.args << ": " << result.error();
        }
    }
}

TEST(PermissionCheck, OnlyTheExecuteGrantCarriesTheSidecarScope) {
    // Every grant key carries exactly one grant, bound to "main", with no webview and for local
    // content only; only shell execute carries a scope.
    for (const auto& [key, grants] : manifest().capability.grants) {
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].scope.has_value(), key == "plugin:shell|execute") << key;
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
        EXPECT_TRUE(grants[0].webviews.empty()) << key;
        EXPECT_TRUE(grants[0].local_only) << key;
    }
    auto call = parse_service_call("plugin:shell|execute");
    auto granted = check_permission(manifest(), *call, {"main", true},
                                    parse(R"({"program":"binaries/frpc","sidecar":true})"));
    ASSERT_TRUE(granted);
    // A granted execute call returns the scope that allowed it, here SIDECAR_SCOPE.
    EXPECT_EQ(granted->scope, SIDECAR_SCOPE);
}

TEST(PermissionCheck, ThePagesOwnCommandsAreNoServiceCalls) {
    // They go to the dispatcher without a grant; none has a service form.
    for (const char* name :
         {"load_authtoken", "save_authtoken", "clear_authtoken", "start_tunnel", "stop_tunnel",
          "start_share", "remove_share", "list_shares", "share_counters", "set_file_browser",
          "pick_shared_files", "pick_shared_folder", "copy_text", "resize_window"}) {
        // Without the "plugin:" prefix nothing parses, and no grant exists under the prefixed name
        // either.
        EXPECT_FALSE(parse_service_call(name)) << name;
        EXPECT_EQ(manifest().capability.grants.count(std::string("plugin:") + name), 0u);
    }
    // A key missing the '|', or with an empty service or an empty command, does not parse.
    EXPECT_FALSE(parse_service_call("plugin:window"));
    EXPECT_FALSE(parse_service_call("plugin:|title"));
    EXPECT_FALSE(parse_service_call("plugin:window|"));
    // The unknown name is echoed with its case kept.
    EXPECT_EQ(command_not_found("Load_authtoken"), "Command Load_authtoken not found");
}

// '*' stands for any run of characters, including none, and the rest must match from the first
// character to the last: "a*b*c" against "axxbyy" fails because no c ends it, and " tel:1" fails
// on its leading space.
TEST(PermissionCheck, PatternsWithAnyText) {
    struct P {
        const char* pattern;
        const char* text;
        bool match;
    };
    const P cases[] = {
        {"https://*", "https://", true},  {"https://*", "https://a/b?c", true},
        {"https://*", "http://a", false}, {"*", "", true},
        {"a*b*c", "axxbyyc", true},       {"a*b*c", "axxbyy", false},
        {"main", "main", true},           {"main", "mainx", false},
        {"mailto:*", "mailto:x@y", true}, {"tel:*", " tel:1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches_pattern(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

} // namespace
} // namespace quillow::shell
