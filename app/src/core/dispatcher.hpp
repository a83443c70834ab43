#pragma once
// The one handler of the page's commands (how each runs: docs/threads.md).
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillow {

class App;

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
// Called exactly once per handled call, on any thread.
using Reply = std::function<void(CommandResult)>;

// Main thread. Main-thread commands run one at a time in call order through
// the app's main lane: at once when it is free (answered before this
// returns), else after the commands before them. The saved-sign-in commands
// wait on the Secret Service off the main thread and answer on it later. Task
// commands are started on the run-time and answer later. Returns false for an
// unknown name without answering: the caller then answers
// command_not_found(name).
bool dispatch_command(App& app, const std::string& name, const nlohmann::json& args, Reply reply);

// "Command {0} not found", the answer to a name no command has.
std::string command_not_found(const std::string& name);

} // namespace quillow
