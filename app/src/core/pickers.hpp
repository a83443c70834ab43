#pragma once
// The two pickers: the native open-files and pick-folder dialogs. Each
// answers the chosen absolute paths as texts, [] when cancelled; it touches
// no state and takes no lock.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher.hpp"
#include "core/one_shot.hpp"

namespace quillow {

class App;

using PickAnswer = std::expected<std::vector<std::string>, std::string>;
using PickSender = OneShotSender<PickAnswer>;

// Tasks of the run-time. They wait for the dialog without blocking a thread;
// "channel closed" when the dialog service lets go of the answer unsent.
boost::asio::awaitable<CommandResult> pick_shared_files(App& app);
boost::asio::awaitable<CommandResult> pick_shared_folder(App& app);

// The dialogs' callbacks, any thread: nullopt is a cancel ([]). The first
// path that is no text fails the whole answer; no partial list is sent.
void deliver_picked_files(PickSender sender,
                          std::optional<std::vector<std::filesystem::path>> picked);
void deliver_picked_folder(PickSender sender, std::optional<std::filesystem::path> picked);

// The path exactly as given, as UTF-8; a path that is not valid Unicode
// gets the text that asks the user to rename it.
std::expected<std::string, std::string> picked_path_text(std::filesystem::path path);

} // namespace quillow
