#pragma once
// The one handler of the page's commands.
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillow {

class App;

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
// Called exactly once per handled call, on any thread.
using Reply = std::function<void(CommandResult)>;

// Main thread. Main-thread commands answer before this returns; task
// commands are started on the run-time and answer later. Returns false for an
// unknown name without answering: the bridge then answers
// "Command {0} not found".
bool dispatch_command(App& app, const std::string& name, const nlohmann::json& args, Reply reply);

} // namespace quillow
