/*
 * Implements the shell's own services behind one name table. call_service looks up
 * "SERVICE|COMMAND" and runs the matching function with the host, the argument object and the
 * pending reply. Each function answers that reply at once or later from a callback: open_url from
 * GIO's launch callback, dialog_open from the host's picker and shell_execute from a coroutine on
 * the host's io_context that collects a program's output. Calls arrive here already granted.
 */
#include "shell/services.hpp"

#include <gtk/gtk.h>

#include <exception>
#include <map>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "shell/glib_ptr.hpp"

namespace quillow::shell {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

// Starts a program shipped beside the executable and collects its output
// until it ends: {code, stdout, stderr}.
asio::awaitable<CommandResult> run_sidecar(platform::ProcessLauncher* launcher,
                                           std::string program) {
    // Spawned with empty arguments and environment, in line with the rule that an execute call
    // passes no arguments.
    auto spawned = launcher->spawn(program, {}, {});
    if (!spawned)
        co_return std::unexpected(spawned.error());
    std::string out, err;
    std::optional<int> code;
    for (;;) {
        auto event = co_await spawned->events->next();
        // An empty event means the stream ended without Terminated; code then stays empty and the
        // result reports it as null.
        if (!event)
            break;
        using Kind = platform::ProcessEvent::Kind;
        if (event->kind == Kind::Stdout)
            out += event->data;
        if (event->kind == Kind::Stderr)
            err += event->data;
        // A launch error drops any output gathered so far and fails the whole call.
        if (event->kind == Kind::Error)
            co_return std::unexpected(event->data);
        if (event->kind == Kind::Terminated) {
            code = event->code;
            break;
        }
    }
    ordered_json result;
    // An exit of 0 after printing "ok\n" gives {"code":0,"stdout":"ok\n","stderr":""}, keys in
    // this order because ordered_json keeps insertion order.
    result["code"] = code ? ordered_json(*code) : ordered_json(nullptr);
    result["stdout"] = out;
    result["stderr"] = err;
    co_return result;
}

std::optional<std::string> text_arg(const json& args, const char* key) {
    auto it = args.find(key);
    // Absent or non-string gives nullopt; callers turn that into an error or an empty default.
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

using Pending = std::shared_ptr<PageReply>;
using Service = void (*)(ServiceHost&, const json& args, Pending& pending);

void listen(ServiceHost& host, const json& args, Pending& pending) {
    auto event = text_arg(args, "event");
    if (!event)
        return pending->answer(std::unexpected(std::string("event needs an event name")));
    pending->answer(ordered_json(host.add_listener(*event)));
}

void unlisten(ServiceHost& host, const json& args, Pending& pending) {
    auto event = text_arg(args, "event");
    if (!event)
        return pending->answer(std::unexpected(std::string("event needs an event name")));
    host.remove_listener(*event);
    // Success is answered with JSON null.
    pending->answer(nullptr);
}

void emit(ServiceHost& host, const json& args, Pending& pending) {
    auto event = text_arg(args, "event");
    if (!event)
        return pending->answer(std::unexpected(std::string("event needs an event name")));
    host.events().emit(*event,
                       args.contains("payload") ? ordered_json(args["payload"]) : ordered_json());
    pending->answer(nullptr);
}

void app_name(ServiceHost& host, const json&, Pending& pending) {
    pending->answer(ordered_json(host.manifest().product_name));
}

void app_version(ServiceHost& host, const json&, Pending& pending) {
    pending->answer(ordered_json(host.manifest().version));
}

void app_identifier(ServiceHost& host, const json&, Pending& pending) {
    pending->answer(ordered_json(host.manifest().identifier));
}

void window_title(ServiceHost& host, const json&, Pending& pending) {
    pending->answer(ordered_json(host.window_title()));
}

void window_scale_factor(ServiceHost& host, const json&, Pending& pending) {
    auto scale = host.main_window().scale_factor();
    if (!scale)
        return pending->answer(std::unexpected(scale.error()));
    pending->answer(ordered_json(*scale));
}

void window_inner_size(ServiceHost& host, const json&, Pending& pending) {
    auto size = host.main_window().inner_size();
    if (!size)
        return pending->answer(std::unexpected(size.error()));
    // Answered as the object {"width": ..., "height": ...}.
    pending->answer(ordered_json{{"width", size->width}, {"height", size->height}});
}

void on_link_opened(GObject*, GAsyncResult* result, gpointer data) {
    // Takes back ownership of the heap-held shared_ptr that open_url released, freeing it when the
    // callback ends; the reply is answered exactly once here.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    g_error_ptr error;
    if (g_app_info_launch_default_for_uri_finish(result, error.out_param()))
        return (*pending)->answer(nullptr);
    (*pending)->answer(std::unexpected(std::string(error.message("the link could not be opened"))));
}

void open_url(ServiceHost&, const json& args, Pending& pending) {
    // A missing url becomes the empty string; check_permission has already refused a call to
    // open_url without a url text.
    auto url = text_arg(args, "url").value_or("");
    // The reply is moved into a heap object so it can cross GIO's C callback as a gpointer; the
    // caller's pending is left empty.
    auto held = std::make_unique<Pending>(std::move(pending));
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, &on_link_opened,
                                            held.release());
}

void dialog_open(ServiceHost& host, const json& args, Pending& pending) {
    // Both flags default to false when absent.
    bool folder = args.value("directory", false);
    bool multiple = args.value("multiple", false);
    host.pick(folder, [reply = host.reply_for(pending), multiple](ServiceHost::Picked p) {
        ordered_json result = nullptr;
        if (p) {
            result = ordered_json::array();
            for (const auto& path : *p)
                result.push_back(path.string());
            // In single mode the answer is the first path, or null for an empty list; in multiple
            // mode it is the array. A cancelled picker answers null either way.
            if (!multiple)
                result = result.empty() ? ordered_json(nullptr) : result[0];
        }
        reply(std::move(result));
    });
}

void shell_execute(ServiceHost& host, const json& args, Pending& pending) {
    // Only the last path component is kept, so "dir/tool" becomes "tool".
    std::string program = std::filesystem::path(text_arg(args, "program").value_or("")).filename();
    asio::co_spawn(host.io(), run_sidecar(&host.launcher(), program),
                   [reply = host.reply_for(pending)](std::exception_ptr e, CommandResult r) {
                       // An exception escaping the coroutine is reported as fixed text; otherwise
                       // the coroutine's result, success or error, is passed on as is.
                       if (e)
                           return reply(std::unexpected(std::string("the program failed")));
                       reply(std::move(r));
                   });
}

// The services this shell has, by "NAME|CMD". To add one, write its
// function above and one line here; the manifest's grants decide who may
// call it.
const std::map<std::string, Service, std::less<>>& services() {
    // std::less<> allows lookup without building a key std::string; the keys carry no "plugin:"
    // prefix.
    static const std::map<std::string, Service, std::less<>> table{
        {"event|listen", listen},
        {"event|unlisten", unlisten},
        {"event|emit", emit},
        {"app|name", app_name},
        {"app|version", app_version},
        {"app|identifier", app_identifier},
        {"window|title", window_title},
        {"window|scale_factor", window_scale_factor},
        {"window|inner_size", window_inner_size},
        {"opener|open_url", open_url},
        {"dialog|open", dialog_open},
        {"shell|execute", shell_execute},
    };
    return table;
}

} // namespace

void call_service(ServiceHost& host, const ServiceCall& call, const json& args,
                  std::shared_ptr<PageReply> pending) {
    const auto& table = services();
    // The key is built without the prefix, so {"app", "name"} looks up "app|name".
    auto found = table.find(call.service + "|" + call.command);
    if (found == table.end())
        return pending->answer(std::unexpected("plugin:" + call.service + "|" + call.command +
                                               " is not available in this shell"));
    // pending is passed as a reference, so a service such as open_url can move the reply out and
    // answer it later.
    found->second(host, args, pending);
}

} // namespace quillow::shell
