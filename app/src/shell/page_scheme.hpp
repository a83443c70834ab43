#pragma once
// The page's own origin in the web view: the custom scheme, secure and
// CORS-enabled, answered from the page files built into the executable.
// Main thread.
#include <webkit2/webkit2.h>

#include "shell/manifest.hpp"

namespace quillow::shell {

// Registers PAGE_SCHEME on `context` and serves `manifest`'s page files
// under it; `manifest` outlives the context's use of the scheme.
void register_page_scheme(WebKitWebContext* context, const AppManifest& manifest);

} // namespace quillow::shell
