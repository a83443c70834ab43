/*
 * Decides whether a page call to a shell service may run. check_permission looks up the grants
 * under the call's key and takes the first one whose window patterns match the calling window and
 * whose local_only flag fits the origin. It then checks arguments: open_url's url against the URL
 * scope, and any grant carrying SIDECAR_SCOPE against the sidecar scope and the shipped binaries.
 * Scope entries are JSON objects matched on one field with matches_pattern, and a matching deny
 * entry overrides any allow entry.
 */
#include "shell/permission.hpp"

#include <algorithm>

namespace quillow::shell {

namespace {

// An entry lacking the key, or holding a non-string under it, never matches; with an empty allow
// list nothing is in scope.
bool in_scope(const Scope& scope, std::string_view key, std::string_view value) {
    auto matches = [&](const nlohmann::ordered_json& entry) {
        auto it = entry.find(key);
        return it != entry.end() && it->is_string() &&
               matches_pattern(it->get_ref<const std::string&>(), value);
    };
    // Deny is checked first, so a value matched by both lists is refused.
    if (std::any_of(scope.deny.begin(), scope.deny.end(), matches))
        return false;
    return std::any_of(scope.allow.begin(), scope.allow.end(), matches);
}

std::expected<void, std::string> check_url(const AppManifest& manifest,
                                           const nlohmann::json& args) {
    auto url = args.find("url");
    // A missing or non-string url is refused before any scope is consulted.
    if (url == args.end() || !url->is_string())
        return std::unexpected(std::string("open_url needs a url text"));
    const auto& text = url->get_ref<const std::string&>();
    if (!in_scope(manifest.capability.url_scope, "url", text))
        return std::unexpected("url " + text + " is not allowed by the link opener's scope");
    return {};
}

std::expected<void, std::string> check_sidecar(const AppManifest& manifest,
                                               const nlohmann::json& args) {
    auto program = args.find("program");
    if (program == args.end() || !program->is_string())
        return std::unexpected(std::string("execute needs a program text"));
    const auto& name = program->get_ref<const std::string&>();
    auto sidecar = args.find("sidecar");
    // Only a JSON boolean true counts; the string "true" or the number 1 leaves as_sidecar false.
    bool as_sidecar = sidecar != args.end() && sidecar->is_boolean() && sidecar->get<bool>();
    bool listed = std::any_of(manifest.capability.sidecar_scope.allow.begin(),
                              manifest.capability.sidecar_scope.allow.end(), [&](const auto& e) {
                                  // value() falls back to defaults, so entries missing either
                                  // field never match; the name is compared exactly, not as a
                                  // pattern.
                                  return e.value("name", "") == name && e.value("sidecar", false);
                              });
    // The program must also appear verbatim in external_bin, besides being listed in the scope.
    bool shipped = std::find(manifest.external_bin.begin(), manifest.external_bin.end(), name) !=
                   manifest.external_bin.end();
    if (!as_sidecar || !listed || !shipped)
        return std::unexpected("program " + name + " is not allowed by the sidecar scope");
    // The scope gives no argument list: no argument at all may be passed.
    auto list = args.find("args");
    // An absent, null or empty-array args is accepted; anything else, including an empty string or
    // an object, is refused.
    bool no_args = list == args.end() || list->is_null() || (list->is_array() && list->empty());
    if (!no_args)
        return std::unexpected("program " + name + " may not be started with arguments");
    return {};
}

} // namespace

std::optional<ServiceCall> parse_service_call(std::string_view name) {
    constexpr std::string_view PREFIX = "plugin:";
    if (!name.starts_with(PREFIX))
        return std::nullopt;
    // "plugin:window|title" becomes "window|title" with bar 6, giving {"window", "title"};
    // "plugin:|x" and "plugin:x|" are rejected, and in "plugin:a|b|c" everything after the first
    // bar stays in the command, "b|c".
    name.remove_prefix(PREFIX.size());
    auto bar = name.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size())
        return std::nullopt;
    return ServiceCall{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

bool matches_pattern(std::string_view pattern, std::string_view text) {
    // Greedy glob with backtracking to the last '*'.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch after a star, the star absorbs one more text character and matching
            // resumes just past it. For "a*c" against "abc": 'a' matches, '*' sets star 1 and mark
            // 1, 'c' fails on 'b', retry gives p 2 and t 2, 'c' matches and p reaches 3.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Trailing stars match empty text, so "*" matches "" and "a*" matches "a".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::expected<Granted, std::string> check_permission(const AppManifest& manifest,
                                                     const ServiceCall& call,
                                                     const CallOrigin& origin,
                                                     const nlohmann::json& args) {
    // Rebuilt in the same form as the manifest's keys.
    const std::string key = "plugin:" + call.service + "|" + call.command;
    const auto& cap = manifest.capability;
    auto found = cap.grants.find(key);
    if (found == cap.grants.end())
        return std::unexpected(key + " not allowed: the manifest grants no such command");
    // The calling window must also be in the capability's own window list; this is computed once
    // and required of every grant below.
    bool window_ok =
        std::find(cap.windows.begin(), cap.windows.end(), origin.window_label) != cap.windows.end();
    const CommandGrant* holding = nullptr;
    for (const auto& grant : found->second) {
        bool for_window = std::any_of(grant.windows.begin(), grant.windows.end(),
                                      [&](const std::string& pattern) {
                                          return matches_pattern(pattern, origin.window_label);
                                      });
        // A local_only grant holds only when origin.local is set; the first grant that holds, in
        // list order, decides the scope returned.
        if (window_ok && for_window && (origin.local || !grant.local_only)) {
            holding = &grant;
            break;
        }
    }
    if (holding == nullptr)
        return std::unexpected(key + " not allowed on window \"" + origin.window_label +
                               "\" for this content");
    // The URL check is keyed on the call's name, whatever grant held.
    if (call.service == "opener" && call.command == "open_url") {
        if (auto ok = check_url(manifest, args); !ok)
            return std::unexpected(ok.error());
    }
    // The sidecar check is keyed on the grant's scope; a grant with no scope skips it, since an
    // empty optional never equals SIDECAR_SCOPE.
    if (holding->scope == SIDECAR_SCOPE) {
        if (auto ok = check_sidecar(manifest, args); !ok)
            return std::unexpected(ok.error());
    }
    return Granted{holding->scope};
}

} // namespace quillow::shell
