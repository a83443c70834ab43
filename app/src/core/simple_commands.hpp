#pragma once
// The page's simple commands: clipboard, stopping a page tunnel, the window's
// height and the page of all shares. Each runs on the main thread and answers
// null or an error text.
#include <cstdint>
#include <string>

#include "core/dispatcher.hpp"

namespace quillow {

class App;

// Puts `text` on the clipboard; errors are the clipboard service's text.
CommandResult copy_text(App& app, std::string text);

// Takes the entry `id` out of TunnelState and terminates its process. Null
// also when nothing runs under `id`, or when its start is still under way (the
// starter then finds its entry gone and terminates what it started). A failed
// termination answers the system's text; the entry is gone either way.
CommandResult stop_tunnel(App& app, std::string id);

// Sets the inner height of the window "main" to `height` logical pixels times
// its scale factor, rounded up and limited to the u32 range; the width stays.
// Errors: "no main window", or the window's own text of a failed step.
CommandResult resize_window(App& app, std::uint32_t height);

// The physical height for `height` logical pixels at `scale`: rounded up,
// then limited to [0, 4294967295] (NaN gives 0).
std::uint32_t physical_height(std::uint32_t height, double scale);

// Switches the page of all shares; switching it off drops the browse id for
// good. Takes ShareState, then the browse id. Never fails.
CommandResult set_file_browser(App& app, bool enabled);

} // namespace quillow
