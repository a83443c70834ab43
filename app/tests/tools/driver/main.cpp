// quillow-driver: the core without a window, for integration tests.
//
// It runs the real core (App, dispatch_command, the real process launcher,
// which starts "frpc" from this program's own folder; the application data
// folder comes from $XDG_DATA_HOME as in the program) with fake shell
// services, and speaks JSON lines: one object per line in, one per line out,
// each output line flushed at once, in the order things happen.
//
// In:
//   {"seq":N,"call":"name","args":{...}}   a command, as the page calls it
//   {"seq":N,"control":"name",...}         a driver-only control (below)
//   {"exit":true}                          the exit sequence, then the end
// The end of input counts as {"exit":true}. The reading thread plays the
// main thread: main-thread commands and the exit sequence run on it.
//
// Out:
//   {"seq":N,"ok":value} | {"seq":N,"err":"text"}   answer of a call/control
//   {"event":"name","payload":{...}}                every event the core emits
//   {"fake":"clipboard","text":"..."}               the clipboard got a text
//   {"fake":"window","width":W,"height":H}          the window got a new size
//   {"fake":"dialog","kind":"files"|"folder"}       a picker was opened
//   {"driver_error":"text"}                         an unreadable input line
//   {"exit":true,"state":{...}}                     after the exit sequence;
//                                                   then code 0
//
// Controls (never commands of the page):
//   "state"          -> {"tunnels":[keys],"pending_tunnels":[keys],
//                        "share_tunnels":{subdomain:key},"tunnel_seq":n,
//                        "server":port|null,"shares":[Share JSON],
//                        "browse_enabled":b,"browse_id":text|null,"exiting":b}
//   "clipboard"      -> the texts put on the clipboard so far
//   "clipboard_error" with "error": text|null -> later copies fail with it
//   "window" with any of "scale","width","height" (physical pixels) and
//       "errors":{"scale_factor"|"inner_size"|"set_inner_size": text|null}
//                    -> {"scale","width","height"} (start: 1.0, 468 x 800)
//   "dialog_answer" with "paths":[...] (chosen), "paths_hex":[...] (raw path
//       bytes), "cancel":true or "drop":true (the dialog goes away unanswered)
//       -> queued for the next picker; a picker with nothing queued is cancelled
//
// Options: --no-window   run without a window "main".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/args.hpp"
#include "core/dispatcher.hpp"
#include "core/share_store.hpp"
#include "fakes.hpp"

namespace {

using namespace quillow;
using nlohmann::json;
using nlohmann::ordered_json;

ordered_json state_snapshot(App& app) {
    ordered_json out;
    ordered_json tunnels = ordered_json::array();
    ordered_json pending = ordered_json::array();
    {
        auto t = app.tunnels.lock();
        for (const auto& [key, entry] : t->children)
            (entry.child ? tunnels : pending).push_back(key);
    }
    out["tunnels"] = tunnels;
    out["pending_tunnels"] = pending;
    {
        auto s = app.shares.lock();
        ordered_json share_tunnels = ordered_json::object();
        for (const auto& [sub, key] : s->tunnels)
            share_tunnels[sub] = key;
        out["share_tunnels"] = share_tunnels;
        out["tunnel_seq"] = s->tunnel_seq;
        out["server"] = s->server ? ordered_json(s->server->addr.port()) : ordered_json(nullptr);
        ordered_json shares = ordered_json::array();
        for (const auto& share : sorted_shares(*s->files.shares))
            shares.push_back(share_json(share));
        out["shares"] = shares;
        out["browse_enabled"] = s->files.browse_enabled->load();
        std::lock_guard lock(s->files.browse_id->mutex);
        const auto& id = s->files.browse_id->id;
        out["browse_id"] = id ? ordered_json(*id) : ordered_json(nullptr);
    }
    out["exiting"] = EXITING.load();
    return out;
}

struct Driver {
    driver::Output& out;
    driver::FakeClipboard& clipboard;
    driver::FakeWindow& window;
    driver::FakeDialogs& dialogs;
    App& app;

    void answer(const ordered_json& seq, CommandResult result) {
        ordered_json line;
        line["seq"] = seq;
        if (result)
            line["ok"] = std::move(*result);
        else
            line["err"] = std::move(result.error());
        out.line(line);
    }

    void call(const json& msg) {
        ordered_json seq = msg.contains("seq") ? ordered_json(msg["seq"]) : ordered_json(nullptr);
        const std::string name = msg["call"].get<std::string>();
        json args = msg.contains("args") ? msg["args"] : json::object();
        bool handled = dispatch_command(
            app, name, args, [this, seq](CommandResult r) { answer(seq, std::move(r)); });
        if (!handled)
            answer(seq, std::unexpected(command_not_found(name)));
    }

    CommandResult control_result(const std::string& name, const json& msg) {
        if (name == "state")
            return state_snapshot(app);
        if (name == "clipboard")
            return ordered_json(clipboard.texts());
        if (name == "clipboard_error") {
            auto it = msg.find("error");
            if (it == msg.end() || it->is_null())
                clipboard.fail_with(std::nullopt);
            else if (it->is_string())
                clipboard.fail_with(it->get<std::string>());
            else
                return std::unexpected(std::string("error must be a text or null"));
            return nullptr;
        }
        if (name == "window")
            return window.control(msg);
        if (name == "dialog_answer")
            return dialogs.control(msg);
        return std::unexpected("unknown control " + name);
    }

    void control(const json& msg) {
        ordered_json seq = msg.contains("seq") ? ordered_json(msg["seq"]) : ordered_json(nullptr);
        answer(seq, control_result(msg["control"].get<std::string>(), msg));
    }

    void bad_input(const std::string& why) {
        ordered_json line;
        line["driver_error"] = why;
        out.line(line);
    }

    // Returns false on {"exit":true}.
    bool handle(const std::string& text) {
        CallJson parsed = parse_call_json(text);
        json& msg = parsed.value;
        if (msg.is_discarded() || !msg.is_object()) {
            bad_input("not a JSON object: " + text);
            return true;
        }
        if (msg.contains("exit") && msg["exit"] == true)
            return false;
        if (msg.contains("call") && msg["call"].is_string()) {
            if (parsed.too_deep) {
                ordered_json seq =
                    msg.contains("seq") ? ordered_json(msg["seq"]) : ordered_json(nullptr);
                answer(seq, std::unexpected(
                                args_too_deep(*parsed.too_deep, msg["call"].get<std::string>())));
                return true;
            }
            call(msg);
            return true;
        }
        if (msg.contains("control") && msg["control"].is_string()) {
            control(msg);
            return true;
        }
        bad_input("neither call, control nor exit: " + text);
        return true;
    }
};

} // namespace

int main(int argc, char** argv) {
    bool with_window = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-window") == 0) {
            with_window = false;
            continue;
        }
        std::fprintf(stderr, "quillow-driver: unknown option %s\n", argv[i]);
        return 2;
    }

    driver::Output out;
    driver::FakeEmitter emitter(out);
    driver::FakeClipboard clipboard(out);
    driver::FakeWindow window(out);
    driver::FakeDialogs dialogs(out);
    driver::LateLauncher launcher;
    {
        App app(Services{emitter, launcher, clipboard, dialogs, with_window ? &window : nullptr});
        launcher.set(platform::make_process_launcher(app.io().get_executor()));

        Driver driver{out, clipboard, window, dialogs, app};
        std::string text;
        while (std::getline(std::cin, text)) {
            if (text.empty())
                continue;
            if (!driver.handle(text))
                break;
        }
        app.on_exit();
        ordered_json line;
        line["exit"] = true;
        line["state"] = state_snapshot(app);
        out.line(line);
    }
    return 0;
}
