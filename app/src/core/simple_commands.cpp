/*
 * Page commands that run synchronously and answer null on success. They put text on the clipboard,
 * stop a page tunnel, set the main window's height from logical pixels and switch the browse page.
 */
#include "core/simple_commands.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include "core/app.hpp"

namespace quillow {

CommandResult copy_text(App& app, std::string text) {
    auto done = app.services.clipboard.set_text(text);
    if (!done)
        return std::unexpected(done.error());
    return nullptr;
}

CommandResult stop_tunnel(App& app, std::string id) {
    auto state = app.tunnels.lock();
    auto it = state->children.find(id);
    if (it == state->children.end())
        return nullptr;
    // The child is moved out and the entry erased before the kill, so the reader's on_end finds no
    // entry of its start and takes nothing.
    std::unique_ptr<platform::ChildProcess> child = std::move(it->second.child);
    state->children.erase(it);
    if (!child)
        return nullptr;
    auto killed = child->kill();
    // The handle is released right after the kill, while TunnelState is still held.
    child.reset();
    if (!killed)
        return std::unexpected(killed.error());
    return nullptr;
}

std::uint32_t physical_height(std::uint32_t height, double scale) {
    // Example: height 300 at scale 1.25 gives ceil(375.0) = 375; height 301 at scale 1.5 gives
    // 451.5, which rounds up to 452.
    double wanted = std::ceil(static_cast<double>(height) * scale);
    // Zero, negative results and NaN all fail this test, since every comparison with NaN is false.
    if (!(wanted > 0))
        return 0; // also NaN
    constexpr double max = std::numeric_limits<std::uint32_t>::max();
    // A double holds 4294967295 exactly, so larger products clamp here instead of overflowing the
    // cast.
    if (wanted >= max)
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(wanted);
}

CommandResult resize_window(App& app, std::uint32_t height) {
    MainWindow* window = app.services.window;
    if (!window)
        return std::unexpected(std::string("no main window"));
    // Each window call can fail and passes its own text back; the size is set only when both reads
    // succeeded.
    auto scale = window->scale_factor();
    if (!scale)
        return std::unexpected(scale.error());
    auto size = window->inner_size();
    if (!size)
        return std::unexpected(size.error());
    auto set = window->set_inner_size({size->width, physical_height(height, *scale)});
    if (!set)
        return std::unexpected(set.error());
    return nullptr;
}

CommandResult set_file_browser(App& app, bool enabled) {
    auto state = app.shares.lock();
    set_browse_enabled(state->files, enabled);
    return nullptr;
}

} // namespace quillow
