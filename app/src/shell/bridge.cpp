#include "shell/bridge.hpp"

#include <cstdio>
#include <set>
#include <utility>

#include "core/args.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/main_queue.hpp"

namespace quillow::shell {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Held for the process's life: a late answer would otherwise drop a
// context's last reference and tear JavaScriptCore's VM down from inside our
// callback. Main thread.
JSCContext* kept_context(JSCContext* context) {
    static std::set<JSCContext*> kept;
    if (kept.insert(context).second)
        g_object_ref(context);
    return context;
}

// Compares without an early exit, so that the time taken tells nothing of
// how much of a guess was right.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The text of a JSON value as a JavaScript expression: JSON, with the two
// line separators that older script grammars end a line at escaped.
std::string js_expression(const ordered_json& value) {
    std::string text = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace

void console_line(const std::string& text) {
    std::fprintf(stderr, "quillow-gui: %s\n", text.c_str());
}

PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(kept_context(context)) {}

PageReply::~PageReply() {
    if (!reply_)
        return;
    // Off the main thread (the loop has ended) the web view is no longer
    // ours to touch; the process ends soon.
    if (on_main_thread())
        answer(std::unexpected(std::string("the call was dropped unanswered")));
}

void PageReply::answer(CommandResult result) {
    if (!reply_)
        return;
    if (result) {
        std::string text = result->dump(-1, ' ', false, json::error_handler_t::replace);
        auto value = adopt_object(jsc_value_new_from_json(context_, text.c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    } else {
        webkit_script_message_reply_return_error_message(reply_, result.error().c_str());
    }
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
}

bool carries_key(JSCValue* message, std::string_view key) {
    if (!jsc_value_is_object(message))
        return false;
    auto held = adopt_object(jsc_value_object_get_property(message, "key"));
    if (!held || !jsc_value_is_string(held.get()))
        return false;
    g_char_ptr text(jsc_value_to_string(held.get()));
    return text != nullptr && same_key(text.get(), key);
}

std::expected<PageCall, std::string> decode_call(JSCValue* message) {
    g_char_ptr text(jsc_value_to_json(message, 0));
    CallJson parsed = parse_call_json(text != nullptr ? text.get() : "");
    json& call = parsed.value;
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string())
        return std::unexpected(std::string("a malformed call of the bridge"));
    std::string name = call["cmd"].get<std::string>();
    if (parsed.too_deep)
        return std::unexpected(args_too_deep(*parsed.too_deep, name));
    return PageCall{std::move(name), call.value("args", json::object())};
}

std::string event_script(const std::string& name, const ordered_json& payload) {
    return "window.__QUILLOW_EVENT__(" + js_expression(ordered_json(name)) + "," +
           js_expression(payload) + ")";
}

} // namespace quillow::shell
