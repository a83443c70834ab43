/*
 * The native dialogs' answers become command results here: each picker task hands a one-shot
 * sender to the dialog service, whose callback turns the chosen paths into UTF-8 texts and sends
 * them, while the task awaits the receiver and maps the answer to a JSON array or an error.
 */
#include "core/pickers.hpp"

#include <utility>

#include "core/app.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace quillow {

namespace {

constexpr const char* UNNAMEABLE_PATH =
    "имя или путь содержит символы, которые нельзя передать приложению — переименуйте файл";

// Three outcomes: nullopt means the sender was dropped unsent, an error carries the path message,
// and otherwise the texts become a JSON array, so {"/a", "/b"} gives ["/a","/b"].
CommandResult to_result(std::optional<PickAnswer> answer) {
    if (!answer)
        return std::unexpected(std::string("channel closed"));
    if (!*answer)
        return std::unexpected(std::move(answer->error()));
    nlohmann::ordered_json paths = nlohmann::ordered_json::array();
    for (auto& text : **answer)
        paths.push_back(std::move(text));
    return paths;
}

} // namespace

std::expected<std::string, std::string> picked_path_text(std::filesystem::path path) {
    // A name that is not valid Unicode comes out as text that the check refuses.
    std::string text = platform::path_to_utf8(path);
    if (!platform::is_valid_utf8(text))
        return std::unexpected(std::string(UNNAMEABLE_PATH));
    return text;
}

void deliver_picked_files(PickSender sender,
                          std::optional<std::vector<std::filesystem::path>> picked) {
    if (!picked)
        return sender.send(std::vector<std::string>{});
    std::vector<std::string> texts;
    texts.reserve(picked->size());
    for (auto& path : *picked) {
        auto text = picked_path_text(std::move(path));
        if (!text)
            return sender.send(std::unexpected(std::move(text.error())));
        texts.push_back(std::move(*text));
    }
    sender.send(std::move(texts));
}

void deliver_picked_folder(PickSender sender, std::optional<std::filesystem::path> picked) {
    if (!picked)
        return sender.send(std::vector<std::string>{});
    auto text = picked_path_text(std::move(*picked));
    if (!text)
        return sender.send(std::unexpected(std::move(text.error())));
    sender.send(std::vector<std::string>{std::move(*text)});
}

boost::asio::awaitable<CommandResult> pick_shared_files(App& app) {
    auto channel = make_one_shot<PickAnswer>();
    // The sender lives inside the callback, so if the dialog service destroys the callback without
    // calling it, the sender's destructor closes the channel and the task answers "channel
    // closed".
    app.services.dialogs.pick_files(
        [sender = std::move(channel.first)](
            std::optional<std::vector<std::filesystem::path>> p) mutable {
            deliver_picked_files(std::move(sender), std::move(p));
        });
    // async_receive resumes this coroutine through its own executor, whichever thread the dialog
    // callback ran on.
    co_return to_result(co_await channel.second.async_receive());
}

boost::asio::awaitable<CommandResult> pick_shared_folder(App& app) {
    auto channel = make_one_shot<PickAnswer>();
    app.services.dialogs.pick_folder(
        [sender = std::move(channel.first)](std::optional<std::filesystem::path> p) mutable {
            deliver_picked_folder(std::move(sender), std::move(p));
        });
    co_return to_result(co_await channel.second.async_receive());
}

} // namespace quillow
