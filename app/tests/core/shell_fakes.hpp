#pragma once
// Minimal fakes of the shell services for unit tests that need an App.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/services.hpp"
#include "core/state.hpp"
#include "platform/process.hpp"

namespace quillow::testing {

// Drops every event, for tests that check state rather than what reaches the front end.
class NullEmitter final : public Emitter {
public:
    void emit(const std::string&, const nlohmann::ordered_json&) override {}
};

// Any start fails, so a command that tries to launch a process gets this text back as its error.
class NoLauncher final : public platform::ProcessLauncher {
public:
    std::expected<platform::SpawnedProcess, std::string>
    spawn(const std::string&, const std::vector<std::string>&,
          const std::vector<std::pair<std::string, std::string>>&) override {
        return std::unexpected(std::string("no launcher in this test"));
    }
};

// Keeps each text it was given, in order; with error set, set_text fails and texts stays as it
// was.
class RecordingClipboard final : public Clipboard {
public:
    std::expected<void, std::string> set_text(const std::string& text) override {
        // Checked before recording, so a failed call never shows up in texts.
        if (error)
            return std::unexpected(*error);
        texts.push_back(text);
        return {};
    }
    std::vector<std::string> texts;
    std::optional<std::string> error;
};

// Both pickers call their callback at once, within the call, with nullopt, as though the user
// closed the dialog.
class NoDialogs final : public Dialogs {
public:
    void pick_files(FilesDone done) override { done(std::nullopt); }
    void pick_folder(FolderDone done) override { done(std::nullopt); }
};

// Each getter and the setter can fail on its own error field, which lets a test make one step of a
// resize fail while the others succeed.
class FakeWindow final : public MainWindow {
public:
    std::expected<double, std::string> scale_factor() override {
        if (scale_error)
            return std::unexpected(*scale_error);
        return scale;
    }
    std::expected<Size, std::string> inner_size() override {
        if (size_error)
            return std::unexpected(*size_error);
        return size;
    }
    // Only a successful set changes size and adds to sets, so tests can tell that nothing was
    // applied after a failure.
    std::expected<void, std::string> set_inner_size(Size s) override {
        if (set_error)
            return std::unexpected(*set_error);
        size = s;
        sets.push_back(s);
        return {};
    }
    double scale = 1.0;
    // The default height of 800 is what the resize failure tests check to prove the window kept
    // its size.
    Size size{468, 800};
    std::vector<Size> sets;
    std::optional<std::string> scale_error, size_error, set_error;
};

// A child that records its kill, and whether the exit's flag was set by
// then; `kill_error` makes the kill fail.
class FakeChild final : public platform::ChildProcess {
public:
    // Shared through a shared_ptr so that several children write to one log and the test can still
    // read it after the children are destroyed; the mutex guards both vectors.
    struct Log {
        std::mutex mutex;
        std::vector<std::string> kills;
        std::vector<bool> exiting_at_kill;
    };
    FakeChild(std::string name, std::shared_ptr<Log> log,
              std::optional<std::string> kill_error = {})
        : name_(std::move(name)), log_(std::move(log)), kill_error_(std::move(kill_error)) {}
    std::expected<void, std::string> kill() override {
        std::lock_guard lock(log_->mutex);
        log_->kills.push_back(name_);
        // Reads the global exit flag at the moment of the kill, so a test can check whether the
        // flag was already set when the exit began killing children.
        log_->exiting_at_kill.push_back(EXITING.load());
        // The kill is logged before the error check, so a failing kill still appears in kills.
        if (kill_error_)
            return std::unexpected(*kill_error_);
        return {};
    }

private:
    std::string name_;
    std::shared_ptr<Log> log_;
    std::optional<std::string> kill_error_;
};

// An App on fakes, with two workers.
struct FakeShell {
    NullEmitter emitter;
    NoLauncher launcher;
    RecordingClipboard clipboard;
    NoDialogs dialogs;
    FakeWindow window;
    // Declared last, so every service it refers to is constructed before it and, in reverse order,
    // outlives it.
    App app{Services{emitter, launcher, clipboard, dialogs, &window}, 2};
};

} // namespace quillow::testing
