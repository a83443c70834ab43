/*
 * Tests the collection of ZIP members from selected files and folders under the file server's walk
 * rules. It covers the order of expansion and sorting, which entries are left out, how links,
 * loops and repeated items are handled, and when and with what message a selection is refused.
 * Most cases build a tree in a temporary folder, collect it, compare member names, then write the
 * members and hand the bytes to the ZIP readers. The size and member limits are also checked
 * directly on the account functions, with counters just below and at each limit, and the last case
 * reads per-share download counts.
 */
#include "archive/zip_collect.hpp"

#include <iostream>

#include "archive/zip_collect_util.hpp"
#include "file_server/shares.hpp"
#include "platform/path_text.hpp"
#include "support/host_files.hpp"
#include "support/system.hpp"
#include "zip_test_util.hpp"

namespace quillow {
namespace {

namespace fs = std::filesystem;
using testing::canon;
using testing::collect;
using testing::file_item;
using testing::folder_item;
using testing::names;
using testing::readers_accept;
using testing::refusal;
using testing::state_with;
using testing::TempDir;
using testing::write_and_drain;
using testing::write_file;

// The limit messages, compared after the "limit: " prefix that refusal adds. The counts they name
// are the ones the tests below reach exactly and then exceed by one.
const std::string TOO_MANY_MEMBERS = "в архиве больше 65000 элементов — скачайте его частями";
const std::string TOO_MANY_WALKED =
    "в папке слишком много записей (больше 200000) — скачайте её частями";
const std::string FILE_TOO_BIG = "в папке есть файл больше 4 ГБ — одним архивом не выйдет";
const std::string ARCHIVE_TOO_BIG = "папка слишком большая для одного архива — скачайте её частями";

std::uint64_t downloads(const FileServerState& st, const std::string& id) {
    // map.at throws for an id the state lacks, which fails the calling test.
    return st.shares->map.at(id).downloads;
}

// A regular file that cannot be opened while this holds it, as a file that
// another program holds open without read sharing.
class LockedFile {
public:
    // The file is written first so the path is a regular file. The lock is kept in lock_ for the
    // object's lifetime, and a failure to take it is only an EXPECT, so the constructor still
    // finishes.
    explicit LockedFile(const fs::path& p) {
        write_file(p, "locked");
        lock_ = test::lock_against_readers(p);
        EXPECT_TRUE(lock_) << p;
    }

private:
    std::shared_ptr<void> lock_;
};

// Whether links can be made here; says once why not.
bool links_here() {
    // The static is initialised once, on the first call, so the reason is printed at most once
    // however many cases ask.
    static const std::optional<std::string> why = [] {
        auto reason = test::links_unavailable();
        if (reason)
            std::cout << "the cases with links are skipped: " << *reason << "\n";
        return reason;
    }();
    return !why;
}

void link(const fs::path& target, const fs::path& at) {
    ASSERT_TRUE(test::make_symlink(target, at)) << at;
}

TEST(CollectZipEntries, FoldersAreExpandedFromAStack) {
    TempDir t;
    fs::path root = t.path() / "root";
    write_file(root / "a" / "x.txt", "x");
    write_file(root / "b" / "y.txt", "y");
    write_file(root / "c.txt", "c");
    auto r = collect({folder_item(root, "root")}, state_with({"s1"}));
    ASSERT_TRUE(r) << refusal(r);
    // The root's children come sorted, with a/ and b/ pushed in that order. b is popped first, so
    // root/b/y.txt precedes root/a/x.txt.
    EXPECT_EQ(names(*r), (std::vector<std::string>{"root/", "root/a/", "root/b/", "root/c.txt",
                                                   "root/b/y.txt", "root/a/x.txt"}));
    // With no expected list the readers only check that the archive is whole.
    EXPECT_TRUE(readers_accept(write_and_drain(*r).bytes()));
}

TEST(CollectZipEntries, ChildrenSortByLowerCasedNameWithLinksLastAndHiddenOnesLeftOut) {
    TempDir t;
    fs::path root = t.path() / platform::path_from_utf8("Корень");
    auto u8 = platform::path_from_utf8;
    write_file(root / "b.txt", "");
    write_file(root / u8("Б.txt"), "");
    write_file(root / u8("а.txt"), "");
    write_file(root / "B2.txt", "");
    write_file(root / "A.txt", "");
    write_file(root / ".git" / "config", "");
    write_file(root / "Thumbs.db", "");
    write_file(root / "desktop.ini", "");
    // Not valid Unicode: a surrogate's bytes here, an unpaired surrogate on Windows.
    const fs::path bad = root / u8("bad-\xed\xa0\x80.txt");
    write_file(bad, "");
    // Where the name cannot be created, the case goes on only under Wine; anywhere else the test
    // stops.
    if (!fs::exists(bad)) {
        auto wine = test::wine_version();
        ASSERT_TRUE(wine) << "no file with a name that is not valid Unicode";
        std::cout << "the name that is not valid Unicode is left out of this case: Wine " << *wine
                  << " creates no file with an unpaired surrogate in its name\n";
    }
    // Lower-cased, "A.txt" sorts before "b.txt" and "B2.txt", and the Cyrillic names come after
    // the ASCII ones. .git, Thumbs.db, desktop.ini and the bad name are all missing.
    std::vector<std::string> want{"Корень/",       "Корень/A.txt", "Корень/b.txt",
                                  "Корень/B2.txt", "Корень/а.txt", "Корень/Б.txt"};
    if (links_here()) {
        link(root / "b.txt", root / "0-link.txt");
        // The link would sort first by name but is appended last, since links come after every
        // other child.
        want.push_back("Корень/0-link.txt");
    }
    auto r = collect({folder_item(root, "Корень")}, state_with({"s1"}));
    ASSERT_TRUE(r) << refusal(r);
    EXPECT_EQ(names(*r), want);
}

TEST(CollectZipEntries, ABigFolderKeepsTheMemberOrderAndRefusesAtTheFirstFaultInIt) {
    // Big enough that the probes of its children are shared out over threads.
    TempDir t;
    fs::path root = t.path() / "r";
    fs::path outside = t.path() / "outside.txt";
    write_file(outside, "secret");
    std::vector<std::string> want = {"r/"};
    for (int i = 0; i < 40; ++i) {
        // Padded to two digits so that name order matches i, for example f05 before f10.
        std::string name = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        if (i == 5) {
            write_file(root / name / "inner.txt", "i");
            want.push_back("r/" + name + "/");
        } else {
            write_file(root / name, name);
            want.push_back("r/" + name);
        }
    }
    if (links_here()) {
        link(root / "f00", root / "a-link-in");
        link(outside, root / "a-link-out");
        // a-link-in points inside the root and is kept, placed after every f; a-link-out leads
        // outside and is left out.
        want.push_back("r/a-link-in");
    }
    // The folder f05 is expanded only after all children of r are listed, so its file comes last.
    want.push_back("r/f05/inner.txt");
    auto r = collect({folder_item(root, "r")}, state_with({"s1"}));
    ASSERT_TRUE(r) << refusal(r);
    EXPECT_EQ(names(*r), want);

    LockedFile late(root / "f30-locked");
    // f30-locked is locked first, but the refusal names f20-locked, the first fault in member
    // order.
    LockedFile early(root / "f20-locked");
    EXPECT_EQ(refusal(collect({folder_item(root, "r")}, state_with({"s1"}))),
              "locked: файл «f20-locked» недоступен для чтения — закройте его и попробуйте снова");
    write_file(root / "f10-big", "");
    // 2^32 bytes is one more than the file limit lets through; the case with 2^32 - 1 below passes
    // it. f10-big sorts before f20-locked, so the refusal now reports the size.
    fs::resize_file(root / "f10-big", std::uint64_t{1} << 32);
    EXPECT_EQ(refusal(collect({folder_item(root, "r")}, state_with({"s1"}))),
              "limit: " + FILE_TOO_BIG);
}

TEST(CollectZipEntries, LinksAreFollowedOnlyInsideTheShare) {
    if (auto why = test::links_unavailable())
        GTEST_SKIP() << *why;
    TempDir t;
    fs::path root = t.path() / "share";
    fs::path outside = t.path() / "outside";
    write_file(root / "in" / "x.txt", "x");
    write_file(outside / "secret.txt", "secret");
    link(root / "in" / "x.txt", root / "to-file");
    link(outside / "secret.txt", root / "to-secret");
    link(outside, root / "to-outside");
    link(root / "missing", root / "dangling");
    link(root / "in", root / "to-in"); // the same folder a second time
    // Of the links only to-file and to-in remain: to-secret and to-outside lead out of the share,
    // and dangling leads nowhere.
    auto r = collect({folder_item(root, "share")}, state_with({"s1"}));
    ASSERT_TRUE(r) << refusal(r);
    // A link to a folder is a folder; "to-in" leads where the walk has been and stays empty.
    EXPECT_EQ(names(*r), (std::vector<std::string>{"share/", "share/in/", "share/to-file",
                                                   "share/to-in/", "share/in/x.txt"}));
    // Every member's kind agrees with its name, including the link to a folder, which gets a
    // trailing slash.
    for (const auto& m : *r)
        EXPECT_EQ(m.is_dir, m.name.ends_with('/')) << m.name;
    EXPECT_TRUE(readers_accept(write_and_drain(*r).bytes()));
}

TEST(CollectZipEntries, AFolderSwappedForALinkOutOfTheShareIsNeverRead) {
    if (auto why = test::links_unavailable())
        GTEST_SKIP() << *why;
    TempDir t;
    fs::path root = t.path() / "share";
    fs::path outside = t.path() / "outside";
    write_file(root / "swap" / "x.txt", "inside");
    write_file(root / "keep.txt", "keep");
    write_file(outside / "x.txt", "OUTSIDE");
    auto swap_out = [&] {
        fs::rename(root / "swap", t.path() / "parked");
        link(outside, root / "swap");
    };
    // Built before the swap, so canon gives the path inside the share that the later collections
    // are handed.
    SelectedItem selected = file_item(root, root / "swap" / "x.txt", "x.txt");
    auto r = collect({folder_item(root, "share")}, state_with({"s1"}));
    ASSERT_TRUE(r) << refusal(r);
    ASSERT_EQ(names(*r), (std::vector<std::string>{"share/", "share/keep.txt", "share/swap/",
                                                   "share/swap/x.txt"}));
    auto one = collect({selected}, state_with({"s1"}));
    ASSERT_TRUE(one) << refusal(one);

    // Swapped between the collection and the writing: the writer opens the
    // same path, meets another file and leaves the member out.
    swap_out();
    std::string bytes = write_and_drain(*r).bytes();
    // The member share/swap/x.txt is left out, while share/swap/ itself, collected before the
    // swap, is still written.
    EXPECT_EQ(bytes.find("OUTSIDE"), std::string::npos);
    const std::vector<std::pair<std::string, std::optional<std::string>>> kept = {
        {"share/", std::nullopt}, {"share/keep.txt", "keep"}, {"share/swap/", std::nullopt}};
    EXPECT_TRUE(readers_accept(bytes, &kept));
    EXPECT_EQ(write_and_drain(*one).bytes().find("OUTSIDE"), std::string::npos);

    // Swapped between the selection and the collection: refused as gone.
    EXPECT_EQ(refusal(collect({selected}, state_with({"s1"}))), "selection: недоступно: x.txt");
}

TEST(CollectZipEntries, AFolderReachedAgainThroughALoopIsNotReadAgain) {
    if (auto why = test::links_unavailable())
        GTEST_SKIP() << *why;
    TempDir t;
    fs::path root = t.path() / "r";
    write_file(root / "d" / "f.txt", "f");
    link(root, root / "d" / "up"); // a loop back to the top
    auto r = collect({folder_item(root, "r")}, state_with({"s1"}));
    ASSERT_TRUE(r) << refusal(r);
    // r/d/up/ is a folder member of its own but stays empty, since its target, the root, has been
    // walked already.
    EXPECT_EQ(names(*r), (std::vector<std::string>{"r/", "r/d/", "r/d/f.txt", "r/d/up/"}));
}

TEST(CollectZipEntries, RepeatedItemsAreDroppedButNestedOnesStay) {
    TempDir t;
    fs::path root = t.path() / "r";
    write_file(root / "f.txt", "f");
    auto twice = collect(
        {file_item(root, root / "f.txt", "f.txt"), file_item(root, root / "f.txt", "f.txt")},
        state_with({"s1"}));
    ASSERT_TRUE(twice) << refusal(twice);
    EXPECT_EQ(names(*twice), (std::vector<std::string>{"f.txt"}));

    auto nested = collect({folder_item(root, "r"), file_item(root, root / "f.txt", "f.txt")},
                          state_with({"s1"}));
    ASSERT_TRUE(nested) << refusal(nested);
    // A file inside a selected folder stays as a second, top-level member.
    EXPECT_EQ(names(*nested), (std::vector<std::string>{"r/", "r/f.txt", "f.txt"}));

    std::vector<fs::path> seen;
    // dedup_selection returns true for a path not yet in seen and false for a repeat. "/x//y"
    // counts as "/x/y", while "/x/Y", differing only in case, and "/x/y/z", inside a seen path,
    // are new.
    EXPECT_TRUE(dedup_selection(seen, file_item(root, "/x/y", "y")));
    EXPECT_FALSE(dedup_selection(seen, file_item(root, "/x//y", "y")));
    EXPECT_TRUE(dedup_selection(seen, file_item(root, "/x/Y", "Y")));
    EXPECT_TRUE(dedup_selection(seen, file_item(root, "/x/y/z", "z")));
}

TEST(CollectZipEntries, EmptyFolderAndEmptySelection) {
    TempDir t;
    fs::create_directories(t.path() / "empty");
    auto r = collect({folder_item(t.path() / "empty", "empty")}, state_with({"s1"}));
    ASSERT_TRUE(r) << refusal(r);
    EXPECT_EQ(names(*r), (std::vector<std::string>{"empty/"}));
    // An empty selection is refused with the Selection kind, even with no shares in the state.
    EXPECT_EQ(refusal(collect({}, state_with({}))), "selection: ничего не выбрано");
}

TEST(CollectZipEntries, SelectedFileRefusals) {
    TempDir t;
    fs::path root = t.path() / "r";
    write_file(root / "f.txt", "f");
    fs::create_directories(root / "now-a-folder");
    LockedFile locked(root / "locked");
    struct Case {
        fs::path path;
        std::string name;
        std::string want;
    };
    const Case cases[] = {
        {root / "gone.txt", "gone.txt", "selection: недоступно: gone.txt"},
        {root / "now-a-folder", "now-a-folder", "selection: now-a-folder — это папка"},
        {root / "locked", "locked",
         "locked: файл «locked» недоступен для чтения — закройте его и попробуйте снова"},
    };
    for (const Case& c : cases) {
        // Built directly so the path need not exist; only the root goes through canon. false
        // selects each item as a file, which is why the folder is refused.
        SelectedItem item{canon(root), c.path, "", c.name, "s1", false};
        EXPECT_EQ(refusal(collect({item}, state_with({"s1"}))), c.want) << c.name;
    }
}

TEST(CollectZipEntries, AFileThatCannotBeOpenedInsideAFolderIsNamedByItsOwnName) {
    TempDir t;
    fs::path root = t.path() / "r";
    write_file(root / "sub" / "ok.txt", "");
    LockedFile locked(root / "sub" / "locked");
    auto r = collect({folder_item(root, "r")}, state_with({"s1"}));
    // The message gives the bare file name, not its path under r/sub.
    EXPECT_EQ(refusal(r),
              "locked: файл «locked» недоступен для чтения — закройте его и попробуйте снова");
}

TEST(CollectZipEntries, FileSizeLimitsWithSparseFiles) {
    TempDir t;
    fs::path root = t.path() / "r";
    write_file(root / "big.bin", "");
    fs::resize_file(root / "big.bin", std::uint64_t{1} << 32);
    EXPECT_EQ(refusal(collect({folder_item(root, "r")}, state_with({"s1"}))),
              "limit: " + FILE_TOO_BIG);
    // The file is refused the same way when selected on its own.
    EXPECT_EQ(refusal(collect({file_item(root, root / "big.bin", "big.bin")}, state_with({"s1"}))),
              "limit: " + FILE_TOO_BIG);
    fs::resize_file(root / "big.bin", (std::uint64_t{1} << 32) - 1);
    // 2^32 - 1 bytes pass the file limit, but the headers counted for the folder and the file push
    // the estimate past what one archive holds.
    EXPECT_EQ(refusal(collect({folder_item(root, "r")}, state_with({"s1"}))),
              "limit: " + ARCHIVE_TOO_BIG);
}

TEST(AccountZipFile, LimitsAndTheEstimate) {
    constexpr std::uint64_t G4 = std::uint64_t{1} << 32;
    struct Case {
        std::uint64_t entries, estimate;
        std::size_t name_len;
        std::uint64_t size;
        std::string want; // "" accepted
        std::uint64_t entries_after;
    };
    // 22 + 92 + 2 * 10 = 134 before the data.
    const Case cases[] = {
        {0, 22, 10, G4 - 134 - 1, "", 1},
        {0, 22, 10, G4 - 134, ARCHIVE_TOO_BIG, 1},
        {0, 22, 10, G4 - 1, ARCHIVE_TOO_BIG, 1},
        {0, 22, 10, G4, FILE_TOO_BIG, 0}, // nothing counted
        {64999, 22, 1, 0, "", 65000},
        {65000, 22, 1, 0, TOO_MANY_MEMBERS, 65001},
        {0, G4 - 94 - 1, 1, 0, "", 1}, // 92 + 2 * 1 brings it to 2^32 - 1
        {0, G4 - 94 - 1, 1, 1, ARCHIVE_TOO_BIG, 1},
        {0, G4 - 94, 1, 0, ARCHIVE_TOO_BIG, 1},
        {0, 22, 65535, 0, "", 1},
        {0, 22, 65536, 0, ARCHIVE_TOO_BIG, 0}, // would not fit the name field
    };
    // Each row starts from fresh counters. With a 10-byte name, the file adds 92 + 2 * 10 plus its
    // size to the estimate of 22, so size G4 - 135 ends at exactly 2^32 - 1 and is accepted, while
    // G4 - 134 reaches 2^32 and is refused.
    for (const Case& c : cases) {
        ZipCounters counters{c.entries, 0, c.estimate};
        auto r = account_zip_file(counters, c.name_len, c.size);
        std::string label = std::to_string(c.entries) + "/" + std::to_string(c.estimate) + "/" +
                            std::to_string(c.name_len) + "/" + std::to_string(c.size);
        EXPECT_EQ(r ? std::string() : r.error().message, c.want) << label;
        if (!r) {
            EXPECT_EQ(r.error().kind, ZipRefusal::Kind::Limit) << label;
        }
        // A member is counted before the archive and member limits refuse it. A file over 4 GB, or
        // a name too long for its field, is refused before counting.
        EXPECT_EQ(counters.entries, c.entries_after) << label;
    }
    // Folders are limited by name length too: with its "/", a 65534-byte name fits the 65535 bytes
    // the name field allows.
    ZipCounters folders;
    EXPECT_TRUE(account_zip_folder(folders, 65534));
    auto longer = account_zip_folder(folders, 65535); // 65536 bytes with its "/"
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().message, ARCHIVE_TOO_BIG);
    EXPECT_EQ(folders.estimate, 22u + 92 + 2 * 65534);
}

TEST(CollectZipEntries, ExactlyMaxMembersPassAndOneMoreRefuses) {
    test::HostTempDir t;
    fs::path root = t.path() / "r";
    ASSERT_TRUE(test::make_files(root, "f", 0, 64999)); // with "r/" itself: 65000
    auto r = collect({folder_item(root, "r")}, state_with({"s1"}));
    ASSERT_TRUE(r) << refusal(r);
    ASSERT_EQ(r->size(), 65000u);
    EXPECT_TRUE(readers_accept(write_and_drain(std::move(*r)).bytes()));
    // The one extra file makes 65001 members, one over the limit.
    write_file(root / "f64999", "");
    EXPECT_EQ(refusal(collect({folder_item(root, "r")}, state_with({"s1"}))),
              "limit: " + TOO_MANY_MEMBERS);
}

TEST(CollectZipEntries, ExactlyMaxWalkedEntriesPassAndOneMoreRefusesEvenWhenHidden) {
    test::HostTempDir t;
    fs::path root = t.path() / "r";
    ASSERT_TRUE(test::make_files(root / "a", ".h", 0, 100000));
    ASSERT_TRUE(test::make_files(root / "b", ".h", 0, 99998)); // + "a" and "b": 200000
    auto r = collect({folder_item(root, "r")}, state_with({"s1"}));
    ASSERT_TRUE(r) << refusal(r);
    // Only the folders become members, yet the hidden files count towards the walk limit all the
    // same.
    EXPECT_EQ(names(*r), (std::vector<std::string>{"r/", "r/a/", "r/b/"}));
    // One more hidden file makes 200001 walked entries.
    write_file(root / "b" / ".h99998", "");
    EXPECT_EQ(refusal(collect({folder_item(root, "r")}, state_with({"s1"}))),
              "limit: " + TOO_MANY_WALKED);
}

TEST(CollectZipEntries, EachShareCountsOnceAsSoonAsItsFirstItemIsIn) {
    TempDir t;
    fs::path root = t.path() / "r";
    write_file(root / "a.txt", "a");
    write_file(root / "b.txt", "b");
    fs::path big = t.path() / "big.bin";
    write_file(big, "");
    fs::resize_file(big, std::uint64_t{1} << 32);

    // collect takes st by const reference, yet the counts read through st.shares change, and they
    // add up over the three calls.
    FileServerState st = state_with({"s1", "s2", "s3"});
    ASSERT_TRUE(collect({file_item(root, root / "a.txt", "a.txt", "s1"),
                         file_item(root, root / "b.txt", "b.txt", "s1")},
                        st));
    // Two items of s1 in one collection count once.
    EXPECT_EQ(downloads(st, "s1"), 1u);

    ASSERT_TRUE(
        collect({file_item(root, root / "a.txt", "a.txt", "s1"),
                 file_item(root, root / "b.txt", "b.txt", "s2"), folder_item(root, "r", "s3")},
                st));
    EXPECT_EQ(downloads(st, "s1"), 2u);
    EXPECT_EQ(downloads(st, "s2"), 1u);
    EXPECT_EQ(downloads(st, "s3"), 1u);

    auto refused = collect(
        {file_item(root, root / "a.txt", "a.txt", "s2"), file_item(t.path(), big, "big.bin", "s3")},
        st);
    EXPECT_EQ(refusal(refused), "limit: " + FILE_TOO_BIG);
    EXPECT_EQ(downloads(st, "s2"), 2u);
    // s2's item comes before the refused file and is counted; s3's is not. A refused collection
    // keeps the counts it already made.
    EXPECT_EQ(downloads(st, "s3"), 1u);
}

} // namespace
} // namespace quillow
