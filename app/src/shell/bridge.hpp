#pragma once
// The native half of the bridge between the page and the program: one page
// call answered exactly once, which messages come from the page at all, and
// events into the page. Main thread unless said otherwise.
#include <webkit2/webkit2.h>

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/dispatcher.hpp"

namespace quillow::shell {

// The program's console: what the shell refused, and why. Any thread.
void console_line(const std::string& text);

// One call of the page, answered exactly once: with the command's value or
// text, or, when it is let go unanswered, with a text saying so.
class PageReply {
public:
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;
    ~PageReply();

    void answer(CommandResult result);

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// True when the message is an object whose "key" is `key`. The web view names
// no sender of a message; the key that only the page's own bridge script
// holds does. Nothing else of the message is read.
bool carries_key(JSCValue* message, std::string_view key);

struct PageCall {
    std::string name;
    nlohmann::json args;
};

// The call that a message of the bridge script carries: {cmd, args}.
// Arguments nested deeper than 64 levels are refused as invalid args, and
// are never read whole.
std::expected<PageCall, std::string> decode_call(JSCValue* message);

// The script that hands one event to the page's listeners.
std::string event_script(const std::string& name, const nlohmann::ordered_json& payload);

} // namespace quillow::shell
