/*
 * Checks the command dispatcher from the caller's side. dispatch_command takes an app, a command
 * name, JSON arguments and a callback, and returns whether it knew the name. Each table row runs
 * against a fresh FakeShell, so no row sees another row's clipboard or window state. The tests pin
 * three rules: a known command calls back exactly once before dispatch_command returns, an unknown
 * name never calls back, and bad arguments are refused with an error before any side effect.
 */
#include "core/dispatcher.hpp"

#include <gtest/gtest.h>

#include "core/shell_fakes.hpp"

namespace quillow {
namespace {

using nlohmann::json;

TEST(DispatchCommand, MainThreadCommandsAnswerOnceBeforeReturning) {
    struct Row {
        const char* name;
        const char* args;
        bool handled;
        // Set only for rows whose arguments must be refused. The text is matched whole, so the
        // dispatcher's exact wording is part of what is tested.
        std::optional<std::string> error; // when handled
    };
    // Names match exactly: a changed case, an extra letter or the empty name counts as unknown.
    // Unexpected keys such as "extra" in the arguments are accepted.
    const Row rows[] = {
        {"copy_text", R"({"text":"a"})", true, std::nullopt},
        {"copy_text", R"({"txt":"a"})", true,
         "invalid args `text` for command `copy_text`: command copy_text missing required key "
         "text"},
        {"stop_tunnel", R"({"id":"x","extra":1})", true, std::nullopt},
        {"set_file_browser", R"({"enabled":false})", true, std::nullopt},
        {"resize_window", R"({"height":10})", true, std::nullopt},
        {"Copy_text", R"({"text":"a"})", false, std::nullopt},
        {"copy_textt", R"({"text":"a"})", false, std::nullopt},
        {"", R"({})", false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.args);
        testing::FakeShell shell;
        int answers = 0;
        CommandResult answer = nullptr;
        // The count is read as soon as the call returns. An answer deferred to another thread
        // would still be zero here and fail the row.
        bool handled =
            dispatch_command(shell.app, row.name, json::parse(row.args), [&](CommandResult r) {
                ++answers;
                answer = std::move(r);
            });
        EXPECT_EQ(handled, row.handled);
        EXPECT_EQ(answers, row.handled ? 1 : 0);
        if (!row.handled)
            continue;
        if (row.error) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), *row.error);
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, nullptr);
        }
    }
}

// A wrong-typed "text" and a negative height are both refused, and the clipboard and window record
// nothing. That shows the arguments are validated before the action is taken.
TEST(DispatchCommand, ArgumentsAreCheckedBeforeTheCommandRuns) {
    testing::FakeShell shell;
    CommandResult answer = nullptr;
    dispatch_command(shell.app, "copy_text", json::parse(R"({"text":["a"]})"),
                     [&](CommandResult r) { answer = std::move(r); });
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(shell.clipboard.texts.empty());
    dispatch_command(shell.app, "resize_window", json::parse(R"({"height":-5})"),
                     [&](CommandResult r) { answer = std::move(r); });
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(shell.window.sets.empty());
}

} // namespace
} // namespace quillow
