#pragma once
// What the core needs of the desktop shell. The shell implements these; tests
// and the headless driver use fakes.
#include <expected>
#include <functional>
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

// Native pickers. Called from any thread; the callback may run on any thread
// and gets the chosen absolute paths (none when cancelled), or an error text.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    using Done = std::function<void(std::expected<std::vector<std::string>, std::string>)>;
    virtual void pick_files(Done done) = 0;
    virtual void pick_folder(Done done) = 0;
};

} // namespace quillow
