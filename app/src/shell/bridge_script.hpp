#pragma once
// The page-side half of the bridge, injected before the page's scripts.
#include <string_view>

namespace quillow::shell {

// The message handler the script posts to.
inline constexpr std::string_view BRIDGE_HANDLER = "quillow";

// Defines the frozen global __QUILLOW__ with invoke, listen and openUrl, and
// the hidden entry __QUILLOW_EVENT__ through which the shell delivers events.
// A rejected call rejects with the shell's text itself.
inline constexpr std::string_view BRIDGE_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers.quillow;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args = {}) =>
    handler.postMessage({ cmd: String(cmd), args: args ?? {} }).catch((e) => {
      throw e instanceof Error ? e.message : e;
    });
  const listen = async (event, callback) => {
    const id = nextId++;
    await invoke("plugin:event|listen", { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return () => {
      const map = listeners.get(event);
      if (!map || !map.delete(id)) return;
      invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
    };
  };
  const openUrl = (url) => invoke("plugin:opener|open_url", { url: String(url) });
  const deliver = (event, payload) => {
    const map = listeners.get(event);
    if (!map) return;
    for (const [id, callback] of [...map]) {
      try {
        callback(Object.freeze({ event, id, payload }));
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "__QUILLOW__", {
    value: Object.freeze({ invoke, listen, openUrl }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, "__QUILLOW_EVENT__", {
    value: deliver, writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

} // namespace quillow::shell
