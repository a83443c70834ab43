// Runs the page from src/ in headless Chromium with a fake shell bridge and a fake
// account service, both answered through the browser itself: no server, no network.
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "../..");
const srcDir = path.join(root, "src");

export const PAGE_ORIGIN = "https://page.quillow.test";
export const ACCOUNT_ORIGIN = "https://account.quillow.ru";
export const BRIDGE = "__QUILLOW__";

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
};

let browser = null;

// Playwright starts the browser on a new, empty profile of its own each time.
export async function launch() {
  browser ??= await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return browser;
}

export async function close() {
  await browser?.close();
  browser = null;
}

// The fake bridge, run in the page before its scripts. Commands answer from
// `answers`: {ok: value}, {err: text}, {hold: true} (pending until release), or a
// list of these taken in turn (the last one stays).
function fakeBridge({ name, answers, availHeight }) {
  const listeners = new Map();
  const held = [];
  const defaults = {
    load_authtoken: { ok: null },
    list_shares: {
      ok: { browse_enabled: false, browse_id: null, subdomain: null, items: [], sizes: {} },
    },
    share_counters: { ok: {} },
    pick_shared_files: { ok: [] },
    pick_shared_folder: { ok: [] },
  };
  const known = new Set([
    "load_authtoken", "save_authtoken", "clear_authtoken", "start_tunnel", "stop_tunnel",
    "start_share", "remove_share", "list_shares", "share_counters", "set_file_browser",
    "pick_shared_files", "pick_shared_folder", "copy_text", "resize_window",
  ]);
  const fake = {
    calls: [],
    opened: [],
    answers: Object.assign({}, answers),
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
    },
    listening(event) {
      return (listeners.get(event) ?? []).length;
    },
    held: () => held.map((h) => ({ cmd: h.cmd, args: h.args })),
    release(cmd, answer) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`nothing held for ${cmd}`);
      const [h] = held.splice(i, 1);
      if ("err" in answer) h.reject(answer.err);
      else h.resolve(answer.ok ?? null);
    },
    names: (...cmds) => fake.calls.filter((c) => !cmds.length || cmds.includes(c.cmd)).map((c) => c.cmd),
  };
  const pick = (cmd) => {
    let a = fake.answers[cmd];
    if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
    return a ?? defaults[cmd] ?? { ok: null };
  };
  const bridge = Object.freeze({
    invoke(cmd, args) {
      fake.calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      if (!known.has(cmd)) return Promise.reject(`Command ${cmd} not found`);
      const a = pick(cmd);
      if (a.hold) return new Promise((resolve, reject) => held.push({ cmd, args, resolve, reject }));
      if ("err" in a) return Promise.reject(a.err);
      return Promise.resolve(structuredClone(a.ok ?? null));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {
        const list = listeners.get(event);
        const i = list.indexOf(handler);
        if (i >= 0) list.splice(i, 1);
      });
    },
    openUrl(url) {
      fake.opened.push(url);
      return Promise.resolve();
    },
  });
  Object.defineProperty(window, name, { value: bridge, writable: false, configurable: false });
  Object.defineProperty(window, "__fake", { value: fake });
  if (availHeight !== undefined) {
    Object.defineProperty(Screen.prototype, "availHeight", { get: () => availHeight });
  }
}

// Opens the page. `account` maps an API path to a handler (body, request) that returns
// {status, json} or {status, text}, or "abort" for a request that gets no reply.
export async function openPage({ answers = {}, account = {}, availHeight, beforeLoad } = {}) {
  const b = await launch();
  const context = await b.newContext({
    viewport: { width: 468, height: 800 },
    deviceScaleFactor: 1,
  });
  // Generous for a loaded machine, yet a failing wait ends long before the suite's bound.
  context.setDefaultTimeout(10000);
  const requests = [];
  const consoleLines = [];
  const pageErrors = [];
  const outside = [];

  await context.route("**/*", async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    if (url.origin === PAGE_ORIGIN) {
      const file = path.join(srcDir, decodeURIComponent(url.pathname));
      if (!file.startsWith(srcDir + path.sep)) return route.fulfill({ status: 404, body: "" });
      try {
        const body = await readFile(file);
        return route.fulfill({
          status: 200,
          headers: { "content-type": MIME[path.extname(file)] ?? "application/octet-stream" },
          body,
        });
      } catch {
        return route.fulfill({ status: 404, body: "" });
      }
    }
    if (url.origin === ACCOUNT_ORIGIN) {
      const cors = {
        "access-control-allow-origin": PAGE_ORIGIN,
        "access-control-allow-headers": "content-type, authorization",
        "access-control-allow-methods": "POST",
      };
      if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
      const headers = request.headers();
      let body = null;
      try {
        body = JSON.parse(request.postData() ?? "null");
      } catch {
        body = request.postData();
      }
      const entry = {
        method: request.method(),
        path: url.pathname,
        body,
        authorization: headers.authorization ?? null,
        contentType: headers["content-type"] ?? null,
        origin: headers.origin ?? null,
      };
      requests.push(entry);
      const handler = account[url.pathname];
      const reply = handler ? await handler(body, entry) : { status: 404, json: { detail: "нет такого пути" } };
      if (reply === "abort") return route.abort("internetdisconnected");
      const text = "json" in reply ? JSON.stringify(reply.json) : reply.text ?? "";
      return route.fulfill({
        status: reply.status ?? 200,
        headers: { ...cors, "content-type": "json" in reply ? "application/json" : "text/html" },
        body: text,
      });
    }
    outside.push(request.url());
    return route.abort("blockedbyclient");
  });

  const page = await context.newPage();
  page.on("console", (m) => consoleLines.push(m.text()));
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.addInitScript(fakeBridge, { name: BRIDGE, answers, availHeight });
  if (beforeLoad) await beforeLoad(page);
  // The module script has run by the load event.
  await page.goto(`${PAGE_ORIGIN}/index.html`);

  return {
    page,
    context,
    requests,
    consoleLines,
    pageErrors,
    outside,
    calls: (...cmds) =>
      page.evaluate((cmds) => window.__fake.calls.filter((c) => !cmds.length || cmds.includes(c.cmd)), cmds),
    names: (...cmds) => page.evaluate((cmds) => window.__fake.names(...cmds), cmds),
    answer: (cmd, a) => page.evaluate(([cmd, a]) => (window.__fake.answers[cmd] = a), [cmd, a]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
    release: (cmd, a) => page.evaluate(([cmd, a]) => window.__fake.release(cmd, a), [cmd, a]),
    opened: () => page.evaluate(() => window.__fake.opened),
    clearCalls: () => page.evaluate(() => (window.__fake.calls.length = 0)),
    waitCall: (cmd, n = 1) =>
      page.waitForFunction(([cmd, n]) => window.__fake.calls.filter((c) => c.cmd === cmd).length >= n, [cmd, n]),
    waitHeld: (cmd) => page.waitForFunction((cmd) => window.__fake.held().some((h) => h.cmd === cmd), cmd),
    // What an element shows: its text, and whether it or an ancestor is hidden.
    look: (selector) =>
      page.evaluate((selector) => {
        const e = document.querySelector(selector);
        if (!e) return null;
        let hidden = false;
        for (let a = e; a; a = a.parentElement) if (a.hidden) hidden = true;
        return { text: e.textContent, hidden, value: "value" in e ? e.value : undefined, disabled: e.disabled };
      }, selector),
    // Waits until the page's script has gone quiet: two animation frames and a task.
    settle: () =>
      page.evaluate(
        () =>
          new Promise((resolve) =>
            requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0))),
          ),
      ),
    async close() {
      await context.close();
    },
  };
}

// Polls a condition of the test's own side (requests, console lines) until it holds.
export async function until(condition, what = "condition") {
  for (let i = 0; i < 400; i++) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A fake account service that answers every call as a healthy service would.
export function fakeAccount({
  email = "user@example.com",
  subdomains = ["alpha", "beta"],
  plan = 5,
  verified = true,
  accessToken = "access-1",
  token = "tunnel-token-1",
} = {}) {
  return {
    "/v1/auth/login": () => ({
      json: verified === undefined ? { access_token: accessToken } : { email_verified: verified, access_token: accessToken },
    }),
    "/v1/tokens": () => ({ json: { token } }),
    "/v1/tokens/resolve": () => ({
      json: { email, subdomains: subdomains.map((subdomain) => ({ subdomain })), plan_max_tunnels: plan },
    }),
    "/v1/auth/resend": () => ({ text: "" }),
    "/v1/tokens/revoke-self": () => ({ text: "" }),
  };
}

// Opens the page with a saved sign-in that the fake service resolves, and waits for the workspace.
export async function openSignedIn({ answers = {}, account = {}, accountOptions = {}, ...rest } = {}) {
  const p = await openPage({
    answers: { load_authtoken: { ok: { domain: "quillow.ru", authtoken: "saved-token" } }, ...answers },
    account: { ...fakeAccount(accountOptions), ...account },
    ...rest,
  });
  await p.page.waitForSelector("#workspace:not([hidden])");
  await p.settle();
  return p;
}
