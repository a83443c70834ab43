#pragma once
// The page-side half of the bridge, injected before the page's scripts.
#include <string>
#include <string_view>

namespace quillow::shell {

// The message handler the script posts to.
inline constexpr std::string_view BRIDGE_HANDLER = "quillow";

// Defines the frozen global __QUILLOW__ with invoke, listen and openUrl, and
// the hidden entry __QUILLOW_EVENT__ through which the shell delivers events.
// A rejected call rejects with the shell's text itself. Arguments nested
// deeper than 64 levels are refused here, before anything is sent, as the
// shell refuses them.
inline constexpr std::string_view BRIDGE_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers.quillow;
  const key = "@BRIDGE_KEY@";
  const listeners = new Map();
  let nextId = 1;
  // The argument under which `args` nests deeper than 64 levels, or null.
  // Iterative, so that neither depth nor a cycle can exhaust the stack; an
  // object met again is walked again only from deeper down.
  const tooDeep = (args) => {
    if (args === null || typeof args !== "object") return null;
    const stack = [[args, 1, null]];
    const deepest = new Map([[args, 1]]);
    while (stack.length > 0) {
      const [value, depth, top] = stack.pop();
      if (depth > 64) return top;
      for (const [name, item] of Object.entries(value)) {
        if (item === null || typeof item !== "object") continue;
        if ((deepest.get(item) ?? 0) >= depth + 1) continue;
        deepest.set(item, depth + 1);
        stack.push([item, depth + 1, top ?? (Array.isArray(args) ? "args" : name)]);
      }
    }
    return null;
  };
  const invoke = (cmd, args = {}) => {
    const name = String(cmd);
    const deep = tooDeep(args);
    if (deep !== null)
      return Promise.reject(
        `invalid args \`${deep}\` for command \`${name}\`: recursion limit exceeded`);
    return handler.postMessage({ key, cmd: name, args: args ?? {} }).catch((e) => {
      throw e instanceof Error ? e.message : e;
    });
  };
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

// BRIDGE_SCRIPT with `key` in place of its mark. `key` is URL-safe base64.
inline std::string bridge_script(std::string_view key) {
    std::string script(BRIDGE_SCRIPT);
    std::string mark = "@BRIDGE_KEY@";
    script.replace(script.find(mark), mark.size(), key);
    return script;
}

} // namespace quillow::shell
