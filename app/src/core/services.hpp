#pragma once
// What the core needs of the desktop shell. The shell implements these; tests
// and the headless driver use fakes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillow {

// Sends an event to every window. Thread-safe; failures are ignored.
class Emitter {
public:
    virtual ~Emitter() = default;
    virtual void emit(const std::string& name, const nlohmann::ordered_json& payload) = 0;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Main thread. Errors are the service's text.
    virtual std::expected<void, std::string> set_text(const std::string& text) = 0;
};

// The window "main". Main thread; sizes in physical pixels.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    struct Size {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    virtual std::expected<double, std::string> scale_factor() = 0;
    virtual std::expected<Size, std::string> inner_size() = 0;
    virtual std::expected<void, std::string> set_inner_size(Size size) = 0;
};

// Native pickers. Called from any thread; the service builds its dialog on
// the main thread and calls `done` once, on any thread, with the chosen
// absolute paths in the dialog's order (nullopt when cancelled), or lets go
// of `done` uncalled when the dialog cannot be shown or finished (at exit).
class Dialogs {
public:
    virtual ~Dialogs() = default;
    using FilesDone =
        std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)>;
    using FolderDone = std::move_only_function<void(std::optional<std::filesystem::path>)>;
    virtual void pick_files(FilesDone done) = 0;
    virtual void pick_folder(FolderDone done) = 0;
};

// Runs work on the main thread, later, in the order posted. Thread-safe. Work
// posted once the event loop has ended is dropped.
class MainThread {
public:
    virtual ~MainThread() = default;
    virtual void post(std::move_only_function<void()> job) = 0;
};

} // namespace quillow
