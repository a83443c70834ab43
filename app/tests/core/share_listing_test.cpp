/*
 * Tests list_shares and share_counters on a FakeShell's share state. add inserts shares straight
 * into the share map, so only listing is exercised, not starting. The expected JSON is compared as
 * dumped text, which pins both member order and item order. Folder sizes are measured on disk
 * within one entry budget per listing call.
 */
#include "core/share_listing.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/shell_fakes.hpp"
#include "core/simple_commands.hpp"
#include "platform/fs.hpp"
#include "support/host_files.hpp"
#include "support/temp_dir.hpp"

namespace quillow {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class ShareListing : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_dir_.emplace("listing");
        tmp_ = tmp_dir_->path();
    }
    void TearDown() override { tmp_dir_.reset(); }

    // Builds the folder under tmp_ as it is at call time, so reassigning tmp_ redirects every
    // later folder.
    fs::path folder(const std::string& name, int files, std::size_t bytes = 1) {
        fs::path dir = tmp_ / name;
        EXPECT_TRUE(test::make_files(dir, "f", 0, files, bytes));
        return dir;
    }

    // `size` is the stored length. It is left empty for folders, whose size is measured from the
    // disk instead.
    void add(std::string id, const fs::path& path, bool is_dir, std::string sub = "demo",
             std::optional<std::uint64_t> size = {}) {
        Share s;
        s.id = std::move(id);
        s.name = path.filename().string();
        s.subdomain = std::move(sub);
        s.path = path;
        s.is_dir = is_dir;
        s.size = size;
        auto state = shell_.app.shares.lock();
        insert_share(*state->files.shares, std::move(s));
    }

    Json list() {
        auto r = list_shares(shell_.app);
        EXPECT_TRUE(r.has_value());
        return r.value_or(Json());
    }

    testing::FakeShell shell_;
    std::optional<test::TempDir> tmp_dir_;
    fs::path tmp_;
};

TEST_F(ShareListing, NoShares) {
    ASSERT_TRUE(set_file_browser(shell_.app, true));
    // Even with browsing on, an empty listing keeps browse_id null and leaves the stored id unset.
    EXPECT_EQ(list().dump(), R"({"browse_enabled":true,"browse_id":null,"subdomain":null,)"
                             R"("items":[],"sizes":{}})");
    EXPECT_EQ(share_counters(shell_.app)->dump(), "{}");
    auto state = shell_.app.shares.lock();
    EXPECT_FALSE(state->files.browse_id->id.has_value());
}

TEST_F(ShareListing, ItemsSubdomainSizesAndCounters) {
    fs::path docs = folder("docs", 3, 512);
    fs::path gone = tmp_ / "Gone.txt";
    add("file1", gone, false, "zeta", 1536); // never on disk: its stored length counts
    add("dir1", docs, true, "alpha");
    {
        auto state = shell_.app.shares.lock();
        state->files.shares->map.at("file1").downloads = 7;
    }
    // dir1 is listed before file1 although file1 was added first, and the top-level subdomain is
    // "alpha". The folder's item size is null, yet its measured 3 × 512 = 1536 bytes appear in
    // sizes. The missing file uses its stored 1536. Both show as 1536 / 1024 = 1.5.
    EXPECT_EQ(
        list().dump(),
        R"({"browse_enabled":false,"browse_id":null,"subdomain":"alpha","items":[)"
        R"({"id":"dir1","kind":"folder","name":"docs","size":null,"downloads":0,"subdomain":"alpha"},)"
        R"({"id":"file1","kind":"file","name":"Gone.txt","size":1536,"downloads":7,"subdomain":"zeta"}],)"
        R"("sizes":{"dir1":"1.5 КБ","file1":"1.5 КБ"}})");
    // Members in no particular order.
    auto counters = nlohmann::json::parse(share_counters(shell_.app)->dump());
    EXPECT_EQ(counters, nlohmann::json::parse(R"({"dir1":0,"file1":7})"));
}

// browse_id is drawn only while browsing is on, is kept across listings and in the shared state,
// and is dropped on switching off. Switching back on draws a new 22-character id.
TEST_F(ShareListing, BrowseIdIsDrawnOnceAndRedrawnAfterSwitchingOff) {
    add("dir1", folder("a", 1), true);
    Json first = list();
    EXPECT_TRUE(first["browse_id"].is_null()); // browsing is off: nothing is drawn
    ASSERT_TRUE(set_file_browser(shell_.app, true));
    std::string id = list()["browse_id"];
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(list()["browse_id"], id);
    {
        auto state = shell_.app.shares.lock();
        EXPECT_EQ(state->files.browse_id->id, id);
    }
    ASSERT_TRUE(set_file_browser(shell_.app, false));
    EXPECT_TRUE(list()["browse_id"].is_null());
    ASSERT_TRUE(set_file_browser(shell_.app, true));
    std::string again = list()["browse_id"];
    EXPECT_EQ(again.size(), 22u);
    EXPECT_NE(again, id);
}

// Two folders of 6000 one-byte files share a single call's budget of 10000 entries. d1 is measured
// in full: 6000 / 1024 ≈ 5.9. d2 gets the remaining 4000 entries: 4000 / 1024 ≈ 3.9, with "≥"
// marking a partial count.
TEST_F(ShareListing, OneBudgetForTheWholeCall) {
    // tmp_ is redirected here, so folder() writes the large folders into this directory rather
    // than tmp_dir_.
    test::HostTempDir big("listing"); // 12000 files
    tmp_ = big.path();
    add("d1", folder("a-first", 6000), true);
    add("d2", folder("b-second", 6000), true);
    Json sizes = list()["sizes"];
    EXPECT_EQ(sizes["d1"], "5.9 КБ");
    EXPECT_EQ(sizes["d2"], "≥ 3.9 КБ"); // 4000 of its 6000 entries
    // Every call starts with a full budget again.
    EXPECT_EQ(list()["sizes"], sizes);
}

} // namespace
} // namespace quillow
