/*
 * Starts the shell, connects App to the shell's services and builds the manifest on a helper
 * thread with a large stack. It then runs the main loop and tears down in a fixed order: App's
 * exit hook, the shell's shut-down, then App. The process exits with the loop's code.
 */
#include "shell/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/app.hpp"
#include "platform/thread.hpp"
#include "shell/embedded.hpp"
#include "shell/manifest.hpp"
#include "shell/shell.hpp"

namespace quillow::shell {

namespace {

// 8 MiB, the size the error message below reports.
constexpr std::size_t MANIFEST_STACK = 8 * 1024 * 1024;

[[noreturn]] void run_shell(ShellOptions options) {
    int code = 0;
    {
        Shell shell(options);
        auto app =
            std::make_unique<App>(Services{shell.emitter(), shell.launcher(), shell.clipboard(),
                                           shell.dialogs(), &shell.window(), &shell.main_thread()});
        shell.attach(*app);

        std::optional<AppManifest> manifest;
        auto built = platform::run_on_thread_with_stack(MANIFEST_STACK, [&] {
            manifest = build_app_manifest(embedded_page_files(), embedded_icons());
        });
        // Without the thread there is no manifest to open a window from, so the process aborts.
        if (!built) {
            std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                         built.error().c_str());
            std::abort();
        }

        // The manifest lives in this block until after shut_down, past the end of the loop, so
        // services that hold a reference to it keep a valid one.
        shell.open(*manifest);
        code = shell.run_loop();
        // The final exit event.
        app->on_exit();
        shell.shut_down();
        // App is destroyed explicitly before the shell it borrowed its services from.
        app.reset();
    }
    std::fflush(stdout);
    // std::exit does not run the destructors of locals, so the block is closed first to destroy
    // the shell and the manifest.
    std::exit(code);
}

} // namespace

void run() {
    run_shell(ShellOptions{});
}

void run_for_automation() {
    run_shell(ShellOptions{.automation = true});
}

} // namespace quillow::shell
