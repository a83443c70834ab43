#pragma once
// Files built into the executable: the page's five files, each one Brotli
// stream, and the window's icons as they are.
#include <cstddef>
#include <span>
#include <string_view>

namespace quillow::shell {

struct EmbeddedFile {
    std::string_view path;                // "/index.html"; icons: "32x32.png"
    std::span<const unsigned char> bytes; // as stored
    std::size_t size = 0;                 // once decompressed
};

// Generated at build time; immutable, any thread.
std::span<const EmbeddedFile> embedded_page_files();
std::span<const EmbeddedFile> embedded_icons();

} // namespace quillow::shell
