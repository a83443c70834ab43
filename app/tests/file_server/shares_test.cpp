/*
 * Tests the share registry: insertion with duplicate detection, the listing order, counting per
 * subdomain, removal by id, and how removal and the browse switch affect FileServerState's browse
 * id. make builds a Share whose path defaults to "/x/<id>", and it gives files a size of 1.
 */
#include "file_server/shares.hpp"

#include <gtest/gtest.h>

namespace quillow {
namespace {

// With the default path each id gets its own path, so only calls that pass a path explicitly can
// produce a duplicate.
Share make(std::string id, std::string name, bool dir, std::string sub = "a",
           std::string path = "") {
    Share s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.is_dir = dir;
    s.subdomain = std::move(sub);
    s.path = path.empty() ? "/x/" + s.id : path;
    if (!dir)
        s.size = 1;
    return s;
}

// Folders come first, then names compared after lower-casing, Cyrillic included. Byte order would
// put "B.txt" before "a.txt"; here "a.txt" comes first.
TEST(SharesMap, SortsFoldersFirstThenByLowerCasedName) {
    SharesMap m;
    insert_share(m, make("1", "B.txt", false));
    insert_share(m, make("2", "Б", true));
    insert_share(m, make("3", "a.txt", false));
    insert_share(m, make("4", "a", true));
    std::vector<std::string> names;
    for (const auto& s : sorted_shares(m))
        names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "Б", "a.txt", "B.txt"}));
}

// Same path on the same subdomain returns Existing with the first id, adds nothing and keeps that
// share's download count. The same path on subdomain "b" is a new share.
TEST(SharesMap, SamePathOnSameSubdomainIsExisting) {
    SharesMap m;
    auto first = insert_share(m, make("1", "f", true, "a", "/data/f"));
    ASSERT_TRUE(std::holds_alternative<Inserted>(first));
    m.map.at("1").downloads = 5;
    auto again = insert_share(m, make("2", "f", true, "a", "/data/f"));
    ASSERT_TRUE(std::holds_alternative<Existing>(again));
    EXPECT_EQ(std::get<Existing>(again).id, "1");
    EXPECT_EQ(m.map.at("1").downloads, 5u);
    auto other = insert_share(m, make("3", "f", true, "b", "/data/f"));
    EXPECT_TRUE(std::holds_alternative<Inserted>(other));
    EXPECT_EQ(m.map.size(), 2u);
    EXPECT_EQ(count_shares_on_subdomain(m, "a"), 1u);
    EXPECT_EQ(count_shares_on_subdomain(m, "zzz"), 0u);
}

// An unknown id returns false and changes nothing. browse_id is dropped only with the last share,
// while browse_enabled stays on.
TEST(SharesMap, RemovingLastShareDropsBrowseIdButKeepsFlag) {
    FileServerState files;
    insert_share(*files.shares, make("1", "f", false));
    insert_share(*files.shares, make("2", "g", false));
    set_browse_enabled(files, true);
    files.browse_id->id = "browse";

    EXPECT_FALSE(remove_share_by_id(files, "unknown"));
    EXPECT_EQ(files.browse_id->id, "browse");
    EXPECT_TRUE(remove_share_by_id(files, "1"));
    EXPECT_EQ(files.browse_id->id, "browse");
    EXPECT_TRUE(remove_share_by_id(files, "2"));
    EXPECT_FALSE(files.browse_id->id);
    EXPECT_TRUE(files.browse_enabled->load());
    EXPECT_TRUE(shares_empty(*files.shares));
}

// Turning browsing on again keeps the current id, and turning it off clears both the id and the
// flag.
TEST(SharesMap, SwitchingBrowsingOffDropsBrowseId) {
    FileServerState files;
    set_browse_enabled(files, true);
    files.browse_id->id = "x";
    set_browse_enabled(files, true);
    EXPECT_EQ(files.browse_id->id, "x");
    set_browse_enabled(files, false);
    EXPECT_FALSE(files.browse_id->id);
    EXPECT_FALSE(files.browse_enabled->load());
}

} // namespace
} // namespace quillow
