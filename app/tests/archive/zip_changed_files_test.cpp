// Files that change between the collection and the writing, or while the
// archive is on its way: each is written as it is when the writer reads it.
#include <chrono>
#include <functional>
#include <thread>

#include "archive/zip_collect_util.hpp"
#include "zip_test_util.hpp"

namespace quillow {
namespace {

namespace fs = std::filesystem;
using testing::collect;
using testing::Drained;
using testing::file_item;
using testing::folder_item;
using testing::names;
using testing::readers_accept;
using testing::refusal;
using testing::state_with;
using testing::TempDir;
using testing::write_and_drain;
using testing::write_file;
using Want = std::vector<std::pair<std::string, std::optional<std::string>>>;

// As an editor saves: a new file beside the old one, renamed over it.
void save_as_editor(const fs::path& p, const std::string& data) {
    // The new contents go to a hidden sibling in the same folder, for example "saved.txt" becomes
    // ".saved.txt.new". This keeps the rename below within one folder, so it puts a different file
    // at the old path.
    fs::path fresh = p.parent_path() / ("." + p.filename().string() + ".new");
    write_file(fresh, data);
    fs::rename(fresh, p);
}

TEST(ChangedFiles, AreWrittenWithWhatTheyHoldWhenRead) {
    TempDir t;
    fs::path root = t.path() / "r";
    const std::string grown = "0123456789" + std::string(50, 'g');
    write_file(root / "grows.txt", "0123456789");
    write_file(root / "kept.txt", "kept");
    write_file(root / "saved.txt", "old");
    write_file(root / "shrinks.txt", std::string(70000, 's'));
    write_file(root / "sub" / "saved.txt", "old too");
    // Both selected files also sit in the folder, so each is collected twice: once under "r/" and
    // once at the top, after all of the folder's members.
    auto r = collect({folder_item(root, "r"), file_item(root, root / "saved.txt", "saved.txt"),
                      file_item(root, root / "grows.txt", "grows.txt")},
                     state_with({"s1"}));
    ASSERT_TRUE(r) << refusal(r);
    ASSERT_EQ(names(*r), (std::vector<std::string>{"r/", "r/grows.txt", "r/kept.txt", "r/saved.txt",
                                                   "r/shrinks.txt", "r/sub/", "r/sub/saved.txt",
                                                   "saved.txt", "grows.txt"}));

    // These changes come only after the collection, so the member list above stays fixed while
    // sizes and contents move: grows.txt goes from 10 to 60 bytes and shrinks.txt from 70000 to 3.
    write_file(root / "grows.txt", grown);
    fs::resize_file(root / "shrinks.txt", 3);
    save_as_editor(root / "saved.txt", "new content");
    save_as_editor(root / "sub" / "saved.txt", "new content too");

    // Folders carry std::nullopt. Every copy of a file, under "r/" or at the top, is expected with
    // the contents written after the collection, not the ones it saw.
    const Want want = {{"r/", std::nullopt},
                       {"r/grows.txt", grown},
                       {"r/kept.txt", "kept"},
                       {"r/saved.txt", "new content"},
                       {"r/shrinks.txt", "sss"},
                       {"r/sub/", std::nullopt},
                       {"r/sub/saved.txt", "new content too"},
                       {"saved.txt", "new content"},
                       {"grows.txt", grown}};
    EXPECT_TRUE(readers_accept(write_and_drain(std::move(*r)).bytes(), &want));
}

// Polls the condition every millisecond and gives up after 30 seconds with false, so a writer that
// never blocks fails the assertion instead of hanging the test.
bool wait_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ChangedFiles, AFileSavedByAnEditorWhileTheArchiveIsSentIsWrittenNew) {
    TempDir t;
    fs::path root = t.path() / "r";
    // Bigger than the chunks the channel holds: the writer waits inside it.
    write_file(root / "a-big.bin", "");
    // Extended to 2 << 20 = 2097152 bytes, which read back as zeros, the contents wanted below.
    fs::resize_file(root / "a-big.bin", std::uint64_t{2} << 20);
    write_file(root / "b-saved.txt", "old");
    auto r = collect({folder_item(root, "r")}, state_with({"s1"}));
    ASSERT_TRUE(r) << refusal(r);

    boost::asio::thread_pool pool(2);
    ZipWriters writers(pool.get_executor());
    auto [sender, receiver] = make_chunk_channel();
    auto stream = zip_body_stream(std::move(receiver));
    // Nothing drains the receiver yet, so the writer fills the channel with a-big.bin, which sorts
    // before b-saved.txt, and blocks before it reaches the second file.
    writers.write_zip(std::move(*r), std::move(sender));
    ASSERT_TRUE(wait_until([&] { return writers.waiting() == 1; }));
    save_as_editor(root / "b-saved.txt", "new");

    boost::asio::io_context io;
    Drained d;
    boost::asio::co_spawn(io, testing::drain(std::move(stream), &d), boost::asio::detached);
    io.run();
    // Joined after io.run returns, once the whole body has been drained.
    pool.join();
    const Want want = {{"r/", std::nullopt},
                       {"r/a-big.bin", std::string(std::size_t{2} << 20, '\0')},
                       {"r/b-saved.txt", "new"}};
    EXPECT_TRUE(readers_accept(d.bytes(), &want));
}

} // namespace
} // namespace quillow
