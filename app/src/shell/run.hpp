#pragma once
// The program's start-up and exit.

namespace quillow::shell {

// Registers the services and the state, builds the manifest and the window,
// runs the event loop on this (the main) thread and, at its end, the exit
// sequence. The process ends with the loop's exit code.
[[noreturn]] void run();

// The same with the window open to WebKitWebDriver; for the test build only.
[[noreturn]] void run_for_automation();

} // namespace quillow::shell
