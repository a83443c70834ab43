#pragma once
// The driver's stand-ins for the shell: they write what the core did to them
// as {"fake":...} lines and are steered by control lines (see main.cpp).
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/services.hpp"
#include "platform/process.hpp"

namespace quillow::driver {

// stdout: one JSON object per line, flushed at once, one writer at a time.
class Output {
public:
    void line(const nlohmann::ordered_json& obj);

private:
    std::mutex mutex_;
};

class FakeEmitter final : public Emitter {
public:
    explicit FakeEmitter(Output& out) : out_(out) {}
    void emit(const std::string& name, const nlohmann::ordered_json& payload) override;

private:
    Output& out_;
};

class FakeClipboard final : public Clipboard {
public:
    explicit FakeClipboard(Output& out) : out_(out) {}
    std::expected<void, std::string> set_text(const std::string& text) override;
    std::vector<std::string> texts();
    void fail_with(std::optional<std::string> error);

private:
    Output& out_;
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::optional<std::string> error_;
};

class FakeWindow final : public MainWindow {
public:
    explicit FakeWindow(Output& out) : out_(out) {}
    std::expected<double, std::string> scale_factor() override;
    std::expected<Size, std::string> inner_size() override;
    std::expected<void, std::string> set_inner_size(Size size) override;
    // Applies {"scale","width","height","errors":{step: text|null}}; answers
    // {"scale","width","height"}.
    std::expected<nlohmann::ordered_json, std::string> control(const nlohmann::json& msg);

private:
    Output& out_;
    std::mutex mutex_;
    double scale_ = 1.0;
    Size size_{468, 800};
    std::optional<std::string> scale_error_, size_error_, set_error_;
};

class FakeDialogs final : public Dialogs {
public:
    explicit FakeDialogs(Output& out) : out_(out) {}
    void pick_files(FilesDone done) override;
    void pick_folder(FolderDone done) override;
    // Queues the answer of the next dialog (see main.cpp).
    std::expected<nlohmann::ordered_json, std::string> control(const nlohmann::json& msg);

private:
    struct Answer {
        bool drop = false;
        std::optional<std::vector<std::filesystem::path>> paths; // nullopt: cancelled
    };
    Answer next(const char* kind);

    Output& out_;
    std::mutex mutex_;
    std::deque<Answer> answers_;
};

// The real launcher needs the run-time's executor, which exists only once the
// App does; this forwards to it once it is set.
class LateLauncher final : public platform::ProcessLauncher {
public:
    void set(std::unique_ptr<platform::ProcessLauncher> inner) { inner_ = std::move(inner); }
    std::expected<platform::SpawnedProcess, std::string>
    spawn(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env) override;

private:
    std::unique_ptr<platform::ProcessLauncher> inner_;
};

} // namespace quillow::driver
