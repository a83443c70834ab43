// Starts that lose their reservation while the process starts: the new
// process is killed at once.
#include "core/tunnels.hpp"

#include "core/simple_commands.hpp"
#include "core/tunnels_fixture.hpp"

namespace quillow {
namespace {

using namespace tunnels_test;

TEST_F(TunnelsTest, ReservationTakenAwayWhileStartingKillsTheNewProcess) {
    struct Case {
        const char* name;
        std::function<void(App&)> meanwhile;
        const char* error;
    };
    const std::vector<Case> cases{
        {"stop_tunnel", [](App& a) { EXPECT_EQ(stop_tunnel(a, "taken"), CommandResult(nullptr)); },
         "tunnel stopped while it was starting"},
        {"the exit", [](App& a) { a.on_exit(); }, "приложение закрывается"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXITING.store(false);
        launcher_.before_spawn = [&] {
            // The start under way counts as running...
            EXPECT_EQ(spawn_frpc(app(), page_params("taken")).error(),
                      "tunnel already running — stop it first");
            c.meanwhile(app());
        };
        auto started = spawn_frpc(app(), page_params("taken"));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        EXPECT_TRUE(keys().empty());
        EXPECT_TRUE(eventually([&] { return doubles().empty(); }));
    }
}

TEST_F(TunnelsTest, ALaterStartKeepsItsEntryAgainstAnEarlierOne) {
    // Stopped while starting, and a second start gets in before the first
    // registers: the second's process is the one that stays registered.
    launcher_.before_spawn = [&] {
        stop_tunnel(app(), "later");
        ASSERT_TRUE(spawn_frpc(app(), page_params("later")));
    };
    auto first = spawn_frpc(app(), page_params("later"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "tunnel stopped while it was starting");
    EXPECT_EQ(keys(), std::vector<std::string>{"later"});
    ASSERT_TRUE(eventually([&] { return doubles().size() == 1; }));

    // The old process of a key ends after a new start took the key: the new
    // entry stays.
    int second = doubles().front();
    ASSERT_EQ(stop_tunnel(app(), "later"), CommandResult(nullptr));
    ASSERT_TRUE(spawn_frpc(app(), page_params("later")));
    ASSERT_TRUE(emitter_.wait_for(
        "frpc-exit", [](const ordered_json& p) { return p["id"] == "later" && p["code"] == 1; }));
    EXPECT_FALSE(running(second));
    EXPECT_EQ(keys(), std::vector<std::string>{"later"});
    {
        auto state = app().tunnels.lock();
        EXPECT_NE(state->children.at("later").child, nullptr);
    }
    EXPECT_EQ(doubles().size(), 1u);
}

} // namespace
} // namespace quillow
