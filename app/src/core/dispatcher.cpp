#include "core/dispatcher.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "core/app.hpp"
#include "core/args.hpp"
#include "core/credentials.hpp"
#include "core/pickers.hpp"
#include "core/share_commands.hpp"
#include "core/share_listing.hpp"
#include "core/simple_commands.hpp"
#include "core/tunnels.hpp"
#include "platform/spare_threads.hpp"

namespace quillow {

namespace {

namespace asio = boost::asio;

using Handler =
    std::function<void(App&, const std::string& name, const nlohmann::json& args, Reply& reply)>;

template <std::size_t N> using Keys = std::array<std::string_view, N>;

// A table line with fewer keys than parameters would decode "" silently.
template <std::size_t N> Keys<N> checked(Keys<N> keys) {
    for (auto key : keys) {
        if (!key.empty())
            continue;
        std::fputs("quillow: a dispatch table entry has fewer keys than parameters\n", stderr);
        std::abort();
    }
    return keys;
}

// A command of the main thread: decoded and answered in its turn on the main
// lane.
template <class... P>
Handler on_main(CommandResult (*command)(App&, P...), Keys<sizeof...(P)> keys) {
    return [command, keys = checked(keys)](App& app, const std::string& name,
                                           const nlohmann::json& args, Reply& reply) {
        app.main_lane.run([&app, command, keys, name, args, reply = std::move(reply)] {
            auto decoded = decode_args<std::decay_t<P>...>(args, name, keys);
            if (!decoded)
                return reply(std::unexpected(std::move(decoded.error())));
            reply(std::apply([&](auto&&... a) { return command(app, std::move(a)...); },
                             std::move(*decoded)));
        });
    };
}

// A main-lane command whose work may wait long on an outside service: it runs
// on the blocking pool (or a spare thread, as any blocking work) while the
// lane is held, and answers on the main thread.
template <class... P>
Handler off_main(CommandResult (*command)(App&, P...), Keys<sizeof...(P)> keys) {
    return [command, keys = checked(keys)](App& app, const std::string& name,
                                           const nlohmann::json& args, Reply& reply) {
        app.main_lane.run([&app, command, keys, name, args, reply = std::move(reply)]() mutable {
            auto decoded = decode_args<std::decay_t<P>...>(args, name, keys);
            if (!decoded)
                return reply(std::unexpected(std::move(decoded.error())));
            app.main_lane.hold();
            platform::post_blocking(
                app.runtime().blocking,
                [&app, command, reply = std::move(reply), decoded = std::move(*decoded)]() mutable {
                    CommandResult result =
                        std::apply([&](auto&&... a) { return command(app, std::move(a)...); },
                                   std::move(decoded));
                    app.post_to_main(
                        [&app, reply = std::move(reply), result = std::move(result)]() mutable {
                            reply(std::move(result));
                            app.main_lane.release();
                        });
                });
        });
    };
}

template <class... P>
asio::awaitable<void> run_task(App* app, std::string name, nlohmann::json args, Reply reply,
                               asio::awaitable<CommandResult> (*command)(App&, P...),
                               Keys<sizeof...(P)> keys) {
    auto decoded = decode_args<std::decay_t<P>...>(args, name, keys);
    if (!decoded) {
        reply(std::unexpected(std::move(decoded.error())));
        co_return;
    }
    CommandResult result = co_await std::apply(
        [&](auto&&... a) { return command(*app, std::move(a)...); }, std::move(*decoded));
    reply(std::move(result));
}

// A command run as a task of the run-time: it decodes its arguments, runs and
// answers there; nobody waits for it.
template <class... P>
Handler as_task(asio::awaitable<CommandResult> (*command)(App&, P...), Keys<sizeof...(P)> keys) {
    return [command, keys = checked(keys)](App& app, const std::string& name,
                                           const nlohmann::json& args, Reply& reply) {
        asio::co_spawn(app.io(), run_task<P...>(&app, name, args, std::move(reply), command, keys),
                       [](std::exception_ptr e) {
                           if (!e)
                               return;
                           std::fputs("quillow: a command task failed with an exception\n", stderr);
                           std::abort();
                       });
    };
}

struct Entry {
    std::string_view name;
    Handler handler;
};

// The commands that exist. To add one, write one line here, in one of the
// three ways a command runs (docs/threads.md, "How a command runs"):
//   {"name", on_main(function, {"argKey", ...})}  on the main thread in its
//     turn on the main lane, with `CommandResult function(App&, T...)`; it
//     must not wait on storage, the network or another process;
//   {"name", off_main(function, {"argKey", ...})} in its turn on the main
//     lane, but run on the blocking pool while the lane waits for it, with
//     `CommandResult function(App&, T...)`: for work that may wait long on an
//     outside service (the Secret Service);
//   {"name", as_task(function, {"argKey", ...})}  as a run-time task that
//     answers when it ends, with
//     `boost::asio::awaitable<CommandResult> function(App&, T...)`: for work
//     that awaits (a dialog, a process, `App::share_ops`).
// Keys in the order the arguments are decoded, one per parameter after App&;
// T is std::string, bool, std::uint16_t, std::uint32_t or
// std::vector<std::string>. Include the command's header above.
const std::vector<Entry>& table() {
    static const std::vector<Entry> entries{
        {"copy_text", on_main(copy_text, {"text"})},
        {"stop_tunnel", on_main(stop_tunnel, {"id"})},
        {"start_tunnel",
         as_task(start_tunnel, {"id", "domain", "authtoken", "subdomain", "localPort"})},
        {"resize_window", on_main(resize_window, {"height"})},
        {"set_file_browser", on_main(set_file_browser, {"enabled"})},
        {"save_authtoken", off_main(save_authtoken, {"domain", "authtoken"})},
        {"load_authtoken", off_main(load_authtoken, {})},
        {"clear_authtoken", on_main(clear_authtoken, {})},
        {"list_shares", on_main(list_shares, {})},
        {"share_counters", on_main(share_counters, {})},
        {"start_share", as_task(start_share_invoke, {"paths", "subdomain", "domain", "authtoken"})},
        {"remove_share", as_task(remove_share, {"id"})},
        {"pick_shared_files", as_task(pick_shared_files, {})},
        {"pick_shared_folder", as_task(pick_shared_folder, {})},
    };
    return entries;
}

} // namespace

bool dispatch_command(App& app, const std::string& name, const nlohmann::json& args, Reply reply) {
    for (const auto& entry : table()) {
        if (entry.name != name)
            continue;
        entry.handler(app, name, args, reply);
        return true;
    }
    return false;
}

std::string command_not_found(const std::string& name) {
    return "Command " + name + " not found";
}

} // namespace quillow
