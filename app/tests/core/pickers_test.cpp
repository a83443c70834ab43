/*
 * Tests the file and folder picker commands. HeldDialogs stores each dialog's callback instead of
 * answering it. A test dispatches a command through Pick::call, waits until a dialog is open, then
 * answers, cancels or destroys the callback, and reads the command's answer from a future. Answers
 * are compared as text: a JSON array of UTF-8 paths, "[]" on cancel, or "error: " followed by the
 * message. not_text builds paths whose last name cannot become UTF-8. picked_path_text is checked
 * to reject such paths with UNNAMEABLE and to return any other path unchanged.
 */
#include "core/pickers.hpp"

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "core/app.hpp"
#include "core/shell_fakes.hpp"
#include "platform/path_text.hpp"

namespace quillow {
namespace {

// Compared byte for byte with the error the pickers give for a name that cannot be turned into
// text. Its byte length is pinned further down.
const std::string UNNAMEABLE =
    "имя или путь содержит символы, которые нельзя передать приложению — переименуйте файл";

std::filesystem::path u8(std::string_view text) {
    return platform::path_from_utf8(text);
}

// A path whose end is no text as the system keeps names: `bytes` that are
// not UTF-8 here, an unpaired surrogate on Windows.
std::filesystem::path not_text(std::string_view prefix, std::string_view bytes) {
    using Native = std::filesystem::path::value_type;
    // Where native paths are byte strings, the raw bytes are appended as they are. Elsewhere the
    // path is wide, and a lone 0xD800 (a high surrogate with no low one) makes it unconvertible.
    // On that branch `bytes` is ignored.
    if constexpr (std::is_same_v<Native, char>) {
        return std::string(prefix) + std::string(bytes);
    } else {
        auto native = u8(prefix).native();
        native += static_cast<Native>(0xD800);
        return native;
    }
}

// Keeps each dialog's callback for the test to answer or let go of.
class HeldDialogs final : public Dialogs {
public:
    void pick_files(FilesDone done) override {
        std::lock_guard lock(mutex);
        files.push_back(std::move(done));
        opened.set_value_once();
    }
    void pick_folder(FolderDone done) override {
        std::lock_guard lock(mutex);
        folders.push_back(std::move(done));
        opened.set_value_once();
    }
    // Guards the promise, because std::promise::set_value throws if called twice and two dialogs
    // may open in one test. Only the first opening fulfils it, so wait_opened returns as soon as
    // any dialog is open. `set` is only touched under the dialogs' mutex.
    struct Once {
        std::promise<void> p;
        bool set = false;
        void set_value_once() {
            if (!std::exchange(set, true))
                p.set_value();
        }
    };
    std::mutex mutex;
    std::vector<FilesDone> files;
    std::vector<FolderDone> folders;
    Once opened;
};

struct Pick {
    testing::NullEmitter emitter;
    testing::NoLauncher launcher;
    testing::RecordingClipboard clipboard;
    HeldDialogs dialogs;
    // Declared last so that the services it refers to are built before it and destroyed after it.
    App app{Services{emitter, launcher, clipboard, dialogs, nullptr}, 2};

    // The promise is shared with the callback, so it stays alive after this call and can be set
    // from whichever thread answers. The EXPECT checks that the command name was known.
    std::future<CommandResult> call(const char* name) {
        auto result = std::make_shared<std::promise<CommandResult>>();
        auto future = result->get_future();
        EXPECT_TRUE(
            dispatch_command(app, name, nlohmann::json::object(),
                             [result](CommandResult r) { result->set_value(std::move(r)); }));
        return future;
    }
    void wait_opened() {
        ASSERT_EQ(dialogs.opened.p.get_future().wait_for(std::chrono::seconds(30)),
                  std::future_status::ready);
    }
};

// For example, a cancelled pick gives "[]" and a dropped dialog gives "error: channel closed".
std::string answer_text(const CommandResult& r) {
    return r ? r->dump() : "error: " + r.error();
}

TEST(Pickers, FilesAnswersAsTheDialogGaveThem) {
    using Paths = std::optional<std::vector<std::filesystem::path>>;
    struct Case {
        const char* what;
        Paths picked;
        bool drop; // the dialog goes away unanswered
        std::string expected;
    };
    // A single unconvertible name fails the whole pick, even with valid names before and after it.
    // No partial list is returned.
    const Case cases[] = {
        {"cancel", std::nullopt, false, "[]"},
        {"three files in the dialog's order", Paths{{"/tmp/b.txt", "/tmp/a.txt", "/tmp/c d.txt"}},
         false, R"(["/tmp/b.txt","/tmp/a.txt","/tmp/c d.txt"])"},
        {"Cyrillic names pass unchanged", Paths{{u8("/tmp/Папка/отчёт.pdf")}}, false,
         R"(["/tmp/Папка/отчёт.pdf"])"},
        {"one name that is no text fails the whole pick",
         Paths{{"/tmp/ok.txt", not_text("/tmp/bad", "\xff.txt"), "/tmp/later.txt"}}, false,
         "error: " + UNNAMEABLE},
        {"dialog dropped", std::nullopt, true, "error: channel closed"},
    };
    for (const auto& c : cases) {
        Pick pick;
        auto result = pick.call("pick_shared_files");
        pick.wait_opened();
        // Moving the callback out leaves an empty entry in the vector. Assigning nullptr then
        // destroys the only copy, which is how a dialog that vanishes unanswered is simulated; the
        // expected answer is then "error: channel closed".
        auto done = std::move(pick.dialogs.files.at(0));
        if (c.drop)
            done = nullptr;
        else
            done(c.picked);
        ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.what;
        EXPECT_EQ(answer_text(result.get()), c.expected) << c.what;
    }
}

TEST(Pickers, FolderAnswersOnePathOrNone) {
    struct Case {
        std::optional<std::filesystem::path> picked;
        bool drop;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, false, "[]"},
        {u8("/home/u/Фото"), false, R"(["/home/u/Фото"])"},
        {not_text("/home/u/", "\xc3\x28"), false, "error: " + UNNAMEABLE},
        {std::nullopt, true, "error: channel closed"},
    };
    for (const auto& c : cases) {
        Pick pick;
        auto result = pick.call("pick_shared_folder");
        pick.wait_opened();
        auto done = std::move(pick.dialogs.folders.at(0));
        if (c.drop)
            done = nullptr;
        else
            done(c.picked);
        ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(answer_text(result.get()), c.expected);
    }
}

// Polls up to 3000 times at 10 ms (about 30 s) until both dialogs have registered. The mutex is
// taken for each check because the dialogs are opened on run-time threads.
TEST(Pickers, TwoOpenDialogsAnswerIndependently) {
    Pick pick;
    auto first = pick.call("pick_shared_files");
    auto second = pick.call("pick_shared_files");
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard lock(pick.dialogs.mutex);
            if (pick.dialogs.files.size() == 2)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(pick.dialogs.mutex);
    ASSERT_EQ(pick.dialogs.files.size(), 2u);
    // Which dialog belongs to which call is the run-time's order; the second
    // one answered first must not disturb the other.
    pick.dialogs.files[1](std::vector<std::filesystem::path>{"/x/two"});
    // The dialogs are answered in reverse order, and the answers are compared as a set. The test
    // therefore passes whichever call got which dialog.
    pick.dialogs.files[0](std::nullopt);
    std::set<std::string> answers{answer_text(first.get()), answer_text(second.get())};
    EXPECT_EQ(answers, (std::set<std::string>{"[]", R"(["/x/two"])"}));
}

// picked_path_text returns the path text as given: the "./", "../" and the spaces around " c " all
// survive.
TEST(Pickers, TheRenameTextIsTheSystemsOwn) {
    // 159 is the UTF-8 byte length of the message, so any edit to its wording changes this count.
    EXPECT_EQ(UNNAMEABLE.size(), 159u);
    auto bad = picked_path_text(not_text("/a/", "\x80"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), UNNAMEABLE);
    // No trimming, normalisation or canonicalisation.
    EXPECT_EQ(picked_path_text("/a/./b/../ c "), "/a/./b/../ c ");
}

} // namespace
} // namespace quillow
