#include "core/share_store.hpp"

#include <gtest/gtest.h>

namespace quillow {
namespace {

TEST(TunnelKeys, ReserveReuseAndForget) {
    Guarded<ShareState> state;
    // Each step: an action on a sub-domain, and what it must give.
    struct Step {
        const char* action; // reserve, forget, current
        const char* subdomain;
        const char* key;     // reserve: the key given; forget/current: the key passed
        bool new_or_current; // reserve: new_key present; current: the answer
    };
    const Step steps[] = {
        {"current", "a", "share-a-0", false},
        {"reserve", "a", "share-a-0", true},
        {"reserve", "a", "share-a-0", false}, // reused, not made again
        {"current", "a", "share-a-0", true},
        {"reserve", "b", "share-b-1", true}, // one counter for all sub-domains
        {"forget", "a", "share-a-7", false}, // a stale key leaves the entry alone
        {"current", "a", "share-a-0", true},
        {"forget", "a", nullptr, false}, // a reused reservation forgets nothing
        {"current", "a", "share-a-0", true},
        {"forget", "a", "share-a-0", false},
        {"current", "a", "share-a-0", false},
        {"current", "b", "share-b-1", true},
        {"reserve", "a", "share-a-2", true},
        {"forget", "a", "share-a-0", false}, // the old key of a again: stale
        {"current", "a", "share-a-2", true},
        {"current", "A", "share-a-2", false}, // sub-domains compare byte for byte
        {"forget", "zzz", "share-zzz-9", false},
        {"reserve", "b", "share-b-1", false},
    };
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(i++) + ": " + s.action + " " + s.subdomain);
        std::string action = s.action;
        if (action == "reserve") {
            auto r = reserve_tunnel_key(state, s.subdomain);
            EXPECT_EQ(r.key, s.key);
            EXPECT_EQ(r.new_key,
                      s.new_or_current ? std::optional<std::string>(s.key) : std::nullopt);
        } else if (action == "forget") {
            forget_tunnel_key(state, s.subdomain,
                              s.key ? std::optional<std::string>(s.key) : std::nullopt);
        } else {
            EXPECT_EQ(is_current_tunnel_key(state, s.subdomain, s.key), s.new_or_current);
        }
    }
    auto locked = state.lock();
    EXPECT_EQ(locked->tunnel_seq, 3u);
    EXPECT_EQ(locked->tunnels,
              (std::map<std::string, std::string>{{"a", "share-a-2"}, {"b", "share-b-1"}}));
}

TEST(ShareJson, KeyOrderKindAndSize) {
    struct Row {
        Share share;
        const char* json;
    };
    Row rows[] = {
        {Share{std::uint64_t{1234}, "AAAAAAAAAAAAAAAAAAAAAA", "отчёт «1».txt", "demo",
               "/x/отчёт «1».txt", 7, false},
         R"({"id":"AAAAAAAAAAAAAAAAAAAAAA","kind":"file","name":"отчёт «1».txt","size":1234,"downloads":7,"subdomain":"demo"})"},
        {Share{std::nullopt, "abc-_0123456789abcdefg", "a \"b\"\\c", "s", "/a \"b\"\\c", 0, true},
         R"({"id":"abc-_0123456789abcdefg","kind":"folder","name":"a \"b\"\\c","size":null,"downloads":0,"subdomain":"s"})"},
        {Share{std::uint64_t{0}, "id", "empty", "s", "/empty", 18446744073709551615u, false},
         R"({"id":"id","kind":"file","name":"empty","size":0,"downloads":18446744073709551615,"subdomain":"s"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.share.name);
        EXPECT_EQ(share_json(row.share).dump(), row.json);
    }
}

} // namespace
} // namespace quillow
