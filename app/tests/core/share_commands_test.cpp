/*
 * Runs the start-share and remove-share coroutines on the app's io executor, with a launcher whose
 * tunnel clients are in-memory channels, so a test decides when a client ends. Each spawned client
 * gets a Channel that is shared by a ChannelChild, whose kill ends it with code 1, and by a
 * ChannelEvents stream that the app reads. The live counter tracks event streams still held.
 * Snapshot copies the share count, server, sub-domain tunnels, key counter and child count under
 * their locks. The tests cover rollback on spawn failure, a tunnel that ends during start, refusal
 * while EXITING is set, and one tunnel per sub-domain under many concurrent calls.
 */
#include "core/share_commands.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/app.hpp"
#include "core/share_listing.hpp"
#include "core/shell_fakes.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace quillow {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A tunnel client that runs until it is killed.
class Channel {
public:
    // The buffer of 8 lets end's try_send queue its event without a receiver waiting.
    explicit Channel(asio::any_io_executor ex) : ch_(ex, 8) {}
    // Queues one Terminated event carrying `code`, then closes the channel. The result of try_send
    // is ignored.
    void end(int code) {
        platform::ProcessEvent ev;
        ev.kind = platform::ProcessEvent::Kind::Terminated;
        ev.code = code;
        ch_.try_send(boost::system::error_code{}, ev);
        ch_.close();
    }
    asio::experimental::concurrent_channel<void(boost::system::error_code, platform::ProcessEvent)>
        ch_;
};

class ChannelEvents final : public platform::ProcessEvents {
public:
    // Counts this stream as held until its destructor runs. TearDown waits for the count to reach
    // zero before destroying the app.
    ChannelEvents(std::shared_ptr<Channel> ch, std::atomic<int>& live)
        : ch_(std::move(ch)), live_(live) {
        ++live_;
    }
    ~ChannelEvents() override { --live_; }
    asio::awaitable<std::optional<platform::ProcessEvent>> next() override {
        auto [ec, ev] = co_await ch_->ch_.async_receive(asio::as_tuple(asio::use_awaitable));
        // Any receive error, including one from the closed channel, is reported as the end of the
        // stream.
        if (ec)
            co_return std::nullopt;
        co_return ev;
    }

private:
    std::shared_ptr<Channel> ch_;
    std::atomic<int>& live_;
};

class ChannelChild final : public platform::ChildProcess {
public:
    ChannelChild(std::shared_ptr<Channel> ch, std::atomic<int>& kills)
        : ch_(std::move(ch)), kills_(kills) {}
    // Counts the kill and ends the client with code 1. It always reports success, even when the
    // client has already ended.
    std::expected<void, std::string> kill() override {
        ++kills_;
        ch_->end(1);
        return {};
    }

private:
    std::shared_ptr<Channel> ch_;
    std::atomic<int>& kills_;
};

class FakeLauncher final : public platform::ProcessLauncher {
public:
    explicit FakeLauncher(asio::any_io_executor ex) : ex_(ex) {}
    // The program, arguments and environment are ignored. on_spawn runs before the fail check, so
    // it also fires for spawns that fail, and spawns counts every attempt.
    std::expected<platform::SpawnedProcess, std::string>
    spawn(const std::string&, const std::vector<std::string>&,
          const std::vector<std::pair<std::string, std::string>>&) override {
        ++spawns;
        if (on_spawn)
            on_spawn();
        if (fail)
            return std::unexpected(*fail);
        auto ch = std::make_shared<Channel>(ex_);
        return platform::SpawnedProcess{std::make_unique<ChannelChild>(ch, kills),
                                        std::make_shared<ChannelEvents>(ch, live)};
    }
    asio::any_io_executor ex_;
    std::optional<std::string> fail;
    std::function<void()> on_spawn;
    std::atomic<int> spawns{0};
    std::atomic<int> kills{0};
    std::atomic<int> live{0}; // event streams not yet let go
};

class ShareCommands : public ::testing::Test {
protected:
    // The fake clients' channels run on a separate one-thread pool, not on the app's run-time.
    ShareCommands() : launcher_(pool_.get_executor()) {}

    void SetUp() override {
        tmp_dir_.emplace("share-cmds");
        tmp_ = tmp_dir_->path();
        // Windows has no such variable: there the prefix's own folder serves.
        test::set_env("XDG_DATA_HOME", platform::path_to_utf8(tmp_ / "data"));
        app_ =
            std::make_unique<App>(Services{emitter_, launcher_, clipboard_, dialogs_, nullptr}, 4);
    }
    // Polls: the readers run on the run-time's threads.
    template <class F> void wait_for(F done) {
        // Waits up to 10 s in 2 ms steps. The ASSERT only returns from wait_for, so after a
        // timeout the caller goes on with the failure recorded.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void TearDown() override {
        // Every fake client ends and its reader lets go before the run-time goes.
        {
            auto tunnels = app_->tunnels.lock();
            // Entries with a null child are still starting and have no process to kill.
            for (auto& [key, entry] : tunnels->children)
                if (entry.child)
                    (void)entry.child->kill();
        }
        // The app must not be destroyed while its readers still hold event streams. live reaching
        // zero shows that every reader has let go.
        wait_for([this] { return launcher_.live.load() == 0; });
        // Not the exit sequence: EXITING would stay set for the tests after this one.
        app_.reset();
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }

    // Creates the folder with one file "x" so that it is not empty, and returns its path as native
    // text.
    std::string folder(const std::string& name) {
        fs::create_directories(tmp_ / name);
        std::ofstream(tmp_ / name / "x") << "x";
        return (tmp_ / name).string();
    }

    // Blocks the test thread until the coroutine finishes on the app's io. The host "example.test"
    // and the token "tok" are the same for every call.
    CommandResult start(std::vector<std::string> paths, std::string sub = "demo") {
        return asio::co_spawn(app_->io(),
                              start_share_invoke(*app_, std::move(paths), std::move(sub),
                                                 "example.test", "tok"),
                              asio::use_future)
            .get();
    }
    CommandResult remove(std::string id) {
        return asio::co_spawn(app_->io(), remove_share(*app_, std::move(id)), asio::use_future)
            .get();
    }

    // The share fields are copied under both the shares lock and the share map's own mutex.
    // Children are counted under the tunnels lock, which is taken after the first lock is
    // released, so the two halves are not one atomic view.
    struct Snapshot {
        std::size_t shares = 0;
        bool server = false;
        std::map<std::string, std::string> share_tunnels;
        std::uint64_t seq = 0;
        std::size_t children = 0;
    };
    Snapshot snapshot() {
        Snapshot s;
        {
            auto state = app_->shares.lock();
            std::lock_guard l(state->files.shares->mutex);
            s.shares = state->files.shares->map.size();
            s.server = state->server.has_value();
            s.share_tunnels = state->tunnels;
            s.seq = state->tunnel_seq;
        }
        s.children = app_->tunnels.lock()->children.size();
        return s;
    }

    asio::thread_pool pool_{1};
    testing::NullEmitter emitter_;
    FakeLauncher launcher_;
    testing::RecordingClipboard clipboard_;
    testing::NoDialogs dialogs_;
    std::unique_ptr<App> app_;
    std::optional<test::TempDir> tmp_dir_;
    fs::path tmp_;
};

// Trace: the first start creates share a and sets seq to 1. Killing its client clears the children
// and the sub-domain entry, but the share stays. The failing start of a and b then leaves only a,
// keeps the server up and moves seq to 2. Removing a stops the server. A start of b alone, with
// spawning still failing, leaves nothing behind, not even the server.
TEST_F(ShareCommands, SpawnFailureUndoesWhatTheCallAdded) {
    std::string a = folder("a"), b = folder("b");
    auto first = start({a});
    ASSERT_TRUE(first) << first.error();
    std::string a_id = (*first)[0]["id"];
    // Its tunnel ends by itself: the shares stay, the key goes.
    {
        auto tunnels = app_->tunnels.lock();
        ASSERT_EQ(tunnels->children.size(), 1u);
        ASSERT_TRUE(tunnels->children.begin()->second.child->kill());
    }
    wait_for([this] { return snapshot().children == 0 && snapshot().share_tunnels.empty(); });
    launcher_.fail = "cannot start frpc";
    auto failed = start({a, b});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "cannot start frpc");
    Snapshot s = snapshot();
    EXPECT_EQ(s.shares, 1u); // a was there before the call and stays
    EXPECT_TRUE(s.server);
    EXPECT_TRUE(s.share_tunnels.empty());
    EXPECT_EQ(s.seq, 2u); // the used key number stays used
    {
        auto state = app_->shares.lock();
        EXPECT_TRUE(get_share(*state->files.shares, a_id));
    }
    ASSERT_EQ(*remove(a_id), Json(nullptr));
    EXPECT_FALSE(snapshot().server);

    auto last = start({b});
    ASSERT_FALSE(last);
    s = snapshot();
    EXPECT_EQ(s.shares, 0u);
    EXPECT_FALSE(s.server);
    EXPECT_TRUE(s.share_tunnels.empty());
    EXPECT_EQ(s.children, 0u);
}

// on_spawn runs inside the spawn, so the start finds its sub-domain entry already gone and fails
// with the fixed message, undoing everything except the drawn key number. The next start therefore
// gets share-demo-1.
TEST_F(ShareCommands, TunnelThatEndedBeforeTheCheckFailsTheCall) {
    std::string a = folder("a");
    // As if the new client's reader had already seen it end and forgotten the key.
    launcher_.on_spawn = [this] {
        auto state = app_->shares.lock();
        state->tunnels.erase("demo");
    };
    auto failed = start({a});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "туннель остановился во время запуска — попробуйте ещё раз");
    Snapshot s = snapshot();
    EXPECT_EQ(s.shares, 0u);
    EXPECT_FALSE(s.server);
    EXPECT_TRUE(s.share_tunnels.empty());
    EXPECT_EQ(s.seq, 1u);

    launcher_.on_spawn = nullptr;
    auto ok = start({a});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(snapshot().share_tunnels,
              (std::map<std::string, std::string>{{"demo", "share-demo-1"}}));
    EXPECT_EQ(*remove((*ok)[0]["id"]), Json(nullptr));
}

TEST_F(ShareCommands, NoServerStartsWhileExiting) {
    std::string a = folder("a");
    // Set directly, and cleared right after the call, before any ASSERT could return early. A
    // failing check therefore cannot leave it set. Zero spawns shows the refusal comes before any
    // launch, even though seq still moves to 1.
    EXITING.store(true);
    auto failed = start({a});
    EXITING.store(false); // the flag is process-wide; later tests need it clear
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "приложение закрывается");
    Snapshot s = snapshot();
    EXPECT_EQ(s.shares, 0u);
    EXPECT_FALSE(s.server);
    EXPECT_TRUE(s.share_tunnels.empty());
    EXPECT_EQ(s.seq, 1u);
    EXPECT_EQ(launcher_.spawns.load(), 0);
}

// Sixteen starts over four sub-domains, s0 to s3, run at once while another thread lists the
// shares 50 times. Exactly four spawns and seq 4 show that each sub-domain gets one tunnel.
// Removing all 16 shares kills those 4 clients and stops the server.
TEST_F(ShareCommands, ManyCallsInFlightWithListingMeanwhile) {
    std::vector<std::string> folders;
    for (int i = 0; i < 16; ++i)
        folders.push_back(folder("f" + std::to_string(i)));
    std::vector<std::future<CommandResult>> starts;
    for (int i = 0; i < 16; ++i)
        starts.push_back(
            asio::co_spawn(app_->io(),
                           start_share_invoke(*app_, {folders[i]}, "s" + std::to_string(i % 4),
                                              "example.test", "tok"),
                           asio::use_future));
    // An ASSERT here ends only the lambda. The join further down waits for it either way.
    std::thread lister([this] {
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(list_shares(*app_));
    });
    std::vector<std::string> ids;
    for (auto& f : starts) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error();
        ids.push_back((*r)[0]["id"]);
    }
    Snapshot s = snapshot();
    EXPECT_EQ(s.shares, 16u);
    EXPECT_EQ(s.share_tunnels.size(), 4u);
    EXPECT_EQ(s.seq, 4u); // one tunnel per sub-domain, however the calls interleave
    EXPECT_EQ(launcher_.spawns.load(), 4);

    std::vector<std::future<CommandResult>> removals;
    for (const auto& id : ids)
        removals.push_back(asio::co_spawn(app_->io(), remove_share(*app_, id), asio::use_future));
    for (auto& f : removals)
        EXPECT_EQ(*f.get(), Json(nullptr));
    lister.join();
    s = snapshot();
    EXPECT_EQ(s.shares, 0u);
    EXPECT_FALSE(s.server);
    EXPECT_TRUE(s.share_tunnels.empty());
    EXPECT_EQ(launcher_.kills.load(), 4);
}

} // namespace
} // namespace quillow
