#pragma once
// The desktop shell: one window with the web view that shows the page, the
// bridge between the page and the core, and the services the core uses.
// Everything here is called on the main thread unless said otherwise.
#include <memory>

#include "core/services.hpp"
#include "platform/process.hpp"
#include "shell/manifest.hpp"

namespace quillow {
class App;
}

namespace quillow::shell {

struct ShellOptions {
    // Lets WebKitWebDriver drive the window; only the test build sets it.
    bool automation = false;
};

class Shell {
public:
    // Opens the display; a failure ends the process with a message.
    explicit Shell(ShellOptions options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // The services for the core. Emitter, MainThread and the launcher are
    // thread-safe; Dialogs may be called from any thread.
    Emitter& emitter();
    Clipboard& clipboard();
    MainWindow& window();
    Dialogs& dialogs();
    MainThread& main_thread();
    platform::ProcessLauncher& launcher();

    // The core that answers the page's commands; also starts the launcher
    // on the app's run-time.
    void attach(App& app);
    // Creates the window "main" with its web view, which loads the page.
    void open(const AppManifest& manifest);
    // Runs the event loop until the window is gone; the loop's exit code.
    int run_loop();
    // After the exit sequence: answers what still waits and stops taking
    // work for the main thread.
    void shut_down();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quillow::shell
