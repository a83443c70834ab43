// Sign-in, restore, sub-domain refresh, resend, forgotten password and sign-out,
// against a fake account service reached through the browser's own requests.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openPage, openSignedIn, fakeAccount, close, until, PAGE_ORIGIN } from "./harness.mjs";

after(close);

async function signIn(p, email = "user@example.com", password = "pa ss") {
  await p.page.fill("#email", email);
  await p.page.fill("#password", password);
  await p.page.click("#auth-btn");
}

const authState = (p) =>
  p.page.evaluate(() => {
    const $ = (s) => document.querySelector(s);
    return {
      form: !$("#auth-form").hidden,
      workspace: !$("#workspace").hidden,
      error: $("#auth-error").hidden ? null : $("#auth-error").textContent,
      note: $("#verify-note").hidden ? null : $("#verify-note").textContent,
      actions: !$("#verify-actions").hidden,
      button: [$("#auth-btn").textContent, $("#auth-btn").disabled],
      email: $("#email").value,
      password: $("#password").value,
    };
  });

test("a confirmed sign-in creates the GUI token, saves it and opens the workspace on the tunnels tab", async () => {
  const p = await openPage({ account: fakeAccount({ email: "Shown@Example.com" }) });
  try {
    await signIn(p, "user@example.com", " secret ");
    await p.page.waitForSelector("#workspace:not([hidden])");
    assert.deepEqual(
      p.requests.map((r) => [r.path, r.body, r.authorization, r.contentType, r.origin]),
      [
        ["/v1/auth/login", { email: "user@example.com", password: " secret " }, null, "application/json", PAGE_ORIGIN],
        ["/v1/tokens", { label: "GUI" }, "Bearer access-1", "application/json", PAGE_ORIGIN],
        ["/v1/tokens/resolve", { token: "tunnel-token-1" }, null, "application/json", PAGE_ORIGIN],
      ],
    );
    await p.waitCall("list_shares");
    const calls = await p.calls("load_authtoken", "save_authtoken", "list_shares");
    assert.deepEqual(calls, [
      { cmd: "load_authtoken", args: {} },
      { cmd: "save_authtoken", args: { domain: "quillow.ru", authtoken: "tunnel-token-1" } },
      { cmd: "list_shares", args: {} },
    ]);
    const s = await authState(p);
    assert.deepEqual([s.form, s.workspace, s.email, s.password], [false, true, "user@example.com", ""]);
    assert.deepEqual(s.button, ["Вход...", true], "the button stays busy until the sign-in step shows again");
    assert.equal((await p.look("#account-email")).text, "Shown@Example.com");
    assert.equal(await p.page.getAttribute("#tab-tunnels", "aria-selected"), "true");
    assert.equal((await p.look("#refresh-subdomains-btn")).hidden, false);
  } finally {
    await p.close();
  }
});

test("a login without email_verified counts as confirmed; false stops before any token", async () => {
  for (const verified of [undefined, true, null, 0, "no"]) {
    const p = await openPage({ account: fakeAccount({ verified }) });
    try {
      await signIn(p);
      await p.page.waitForSelector("#workspace:not([hidden])");
      assert.ok(p.requests.some((r) => r.path === "/v1/tokens"), `email_verified ${verified}`);
    } finally {
      await p.close();
    }
  }
  const p = await openPage({ account: fakeAccount({ verified: false }) });
  try {
    await signIn(p, "Someone@Example.COM", "pw");
    await p.page.waitForSelector("#verify-note:not([hidden])");
    assert.deepEqual(p.requests.map((r) => r.path), ["/v1/auth/login"]);
    assert.deepEqual(await p.names("save_authtoken", "resize_window"), []);
    assert.deepEqual(await authState(p), {
      form: true,
      workspace: false,
      error: null,
      note: "Почта не подтверждена — мы отправили ссылку на Someone@Example.COM. Проверьте входящие.",
      actions: true,
      button: ["Войти", false],
      email: "Someone@Example.COM",
      password: "",
    });
  } finally {
    await p.close();
  }
});

test("a failed sign-in shows why and keeps both fields", async () => {
  const ok = fakeAccount();
  const jsonReaderMessage = "JSON"; // checked below against the browser's own message
  // [what fails, override of the service or the bridge, the shown text (a function for computed ones)]
  const cases = [
    ["login refused with detail", { "/v1/auth/login": () => ({ status: 401, json: { detail: "Неверная почта или пароль" } }) },
      "Неверная почта или пароль"],
    ["login 500 without detail", { "/v1/auth/login": () => ({ status: 500, json: {} }) }, "ошибка сервера (500)"],
    ["empty detail", { "/v1/auth/login": () => ({ status: 403, json: { detail: "" } }) }, "ошибка сервера (403)"],
    ["empty error body", { "/v1/auth/login": () => ({ status: 502, text: "" }) }, "ошибка сервера (502)"],
    ["an HTML error page", { "/v1/auth/login": () => ({ status: 502, text: "<html>Bad gateway</html>" }) }, jsonReaderMessage],
    ["token creation refused", { "/v1/tokens": () => ({ status: 429, json: { detail: "слишком много токенов" } }) },
      "слишком много токенов"],
    ["no reply", { "/v1/auth/login": () => "abort" }, (m) =>
      m.startsWith(`запрос не дошёл до quillow.ru (origin webview: ${PAGE_ORIGIN}) — `) && m.length > 60],
  ];
  for (const [name, override, want] of cases) {
    const p = await openPage({ account: { ...ok, ...override } });
    try {
      await signIn(p, "user@example.com", "pw");
      await p.page.waitForSelector("#auth-error:not([hidden])");
      const s = await authState(p);
      if (want === jsonReaderMessage) {
        const reader = await p.page.evaluate(() => {
          try {
            JSON.parse("<html>Bad gateway</html>");
          } catch (e) {
            return e.message;
          }
        });
        assert.equal(s.error, reader, name);
      } else if (typeof want === "function") {
        assert.ok(want(s.error), `${name}: ${s.error}`);
      } else {
        assert.equal(s.error, want, name);
      }
      assert.deepEqual([s.form, s.workspace, s.email, s.password, s.button], [true, false, "user@example.com", "pw", ["Войти", false]], name);
      assert.deepEqual(await p.names("save_authtoken"), [], name);
    } finally {
      await p.close();
    }
  }
});

test("a refused save shows the command's text; a resolve failing after the save keeps the token saved", async () => {
  let p = await openPage({ account: fakeAccount(), answers: { save_authtoken: { err: "the Secret Service keyring is locked; unlock it and try again" } } });
  try {
    await signIn(p);
    await p.page.waitForSelector("#auth-error:not([hidden])");
    assert.equal((await authState(p)).error, "the Secret Service keyring is locked; unlock it and try again");
    assert.deepEqual(p.requests.map((r) => r.path), ["/v1/auth/login", "/v1/tokens"]);
  } finally {
    await p.close();
  }
  p = await openPage({ account: { ...fakeAccount(), "/v1/tokens/resolve": () => ({ status: 503, json: { detail: "сервис недоступен" } }) } });
  try {
    await signIn(p);
    await p.page.waitForSelector("#auth-error:not([hidden])");
    assert.equal((await authState(p)).error, "сервис недоступен");
    assert.deepEqual(await p.names("save_authtoken", "clear_authtoken"), ["save_authtoken"]);
  } finally {
    await p.close();
  }
});

test("restore at start", async () => {
  const saved = { load_authtoken: { ok: { domain: "elsewhere.example", authtoken: "saved-token" } } };
  const gone = "Сохранённая сессия больше не действительна — войдите заново.";
  // [case, bridge answers, service override, workspace shown, error shown, commands after load]
  const cases = [
    ["nothing saved", {}, {}, false, null, ["load_authtoken"]],
    ["valid, saved under another domain", saved, {}, true, null, ["load_authtoken", "list_shares"]],
    ["revoked", saved, { "/v1/tokens/resolve": () => ({ status: 401, json: { detail: "токен отозван" } }) }, false, gone,
      ["load_authtoken", "clear_authtoken"]],
    ["unreachable", saved, { "/v1/tokens/resolve": () => "abort" }, false, gone, ["load_authtoken", "clear_authtoken"]],
    ["clear refused too", { ...saved, clear_authtoken: { err: "нет доступа" } },
      { "/v1/tokens/resolve": () => ({ status: 401, json: {} }) }, false, null, ["load_authtoken", "clear_authtoken"]],
    ["load refused", { load_authtoken: { err: "auth.json: неверный формат" } }, {}, false, null, ["load_authtoken"]],
  ];
  for (const [name, answers, override, workspace, error, commands] of cases) {
    const p = await openPage({ answers, account: { ...fakeAccount(), ...override } });
    try {
      if (workspace) await p.page.waitForSelector("#workspace:not([hidden])");
      else if (commands.includes("clear_authtoken")) await p.waitCall("clear_authtoken");
      await p.settle();
      await p.settle();
      const s = await authState(p);
      assert.deepEqual([s.workspace, s.form, s.error], [workspace, !workspace, error], name);
      assert.deepEqual(await p.names("load_authtoken", "clear_authtoken", "list_shares", "save_authtoken"), commands, name);
      const resolves = p.requests.filter((r) => r.path === "/v1/tokens/resolve").map((r) => r.body);
      assert.deepEqual(resolves, answers.load_authtoken?.ok ? [{ token: "saved-token" }] : [], name);
    } finally {
      await p.close();
    }
  }
});

test("a restore that fails after the user has signed in meanwhile leaves the new sign-in alone", async () => {
  let open;
  const gate = new Promise((resolve) => (open = resolve));
  const healthy = fakeAccount();
  const p = await openPage({
    answers: { load_authtoken: { ok: { domain: "quillow.ru", authtoken: "saved-token" } } },
    account: {
      ...healthy,
      "/v1/tokens/resolve": async (body, entry) =>
        body.token === "saved-token" ? (await gate, { status: 401, json: { detail: "токен отозван" } }) : healthy["/v1/tokens/resolve"](body, entry),
    },
  });
  try {
    await until(() => p.requests.some((r) => r.body?.token === "saved-token"), "the restore's resolve");
    await signIn(p);
    await p.page.waitForSelector("#workspace:not([hidden])");
    const answered = p.page.waitForEvent("requestfinished", (r) => (r.postData() ?? "").includes("saved-token"));
    open();
    await answered;
    await p.settle();
    await p.settle();
    const s = await authState(p);
    assert.deepEqual([s.workspace, s.form, s.error], [true, false, null]);
    assert.deepEqual(await p.names("save_authtoken", "clear_authtoken"), ["save_authtoken"], "the new token stays saved");
  } finally {
    open();
    await p.close();
  }
});

// A saved token whose resolve is held until `open()`, then answered with `outcome()`.
function heldRestore(outcome, account = fakeAccount()) {
  let open;
  const gate = new Promise((resolve) => (open = resolve));
  return {
    open: () => open(),
    account: {
      ...account,
      "/v1/tokens/resolve": async (body, entry) =>
        body.token === "saved-token" ? (await gate, outcome()) : account["/v1/tokens/resolve"](body, entry),
    },
    answers: { load_authtoken: { ok: { domain: "quillow.ru", authtoken: "saved-token" } } },
  };
}

async function answerHeldRestore(p, held) {
  const answered = p.page.waitForEvent("requestfinished", (r) => (r.postData() ?? "").includes("saved-token"));
  held.open();
  await answered;
  await p.settle();
  await p.settle();
}

test("a restore answered after a sign-in has started and a row runs changes nothing, whatever its result", async () => {
  const old = { json: { email: "old@example.com", subdomains: [{ subdomain: "old" }], plan_max_tunnels: 1 } };
  const outcomes = [
    ["success", () => old],
    ["failure", () => ({ status: 401, json: { detail: "токен отозван" } })],
  ];
  for (const [name, outcome] of outcomes) {
    const held = heldRestore(outcome);
    const p = await openPage({ answers: held.answers, account: held.account });
    try {
      await until(() => p.requests.some((r) => r.body?.token === "saved-token"), "the restore's resolve");
      await signIn(p);
      await p.page.waitForSelector("#workspace:not([hidden])");
      await p.page.click(".tunnel-row:nth-child(1) .row-toggle");
      await p.page.waitForSelector(".tunnel-row:nth-child(1) .row-toggle.disconnect");
      await answerHeldRestore(p, held);
      const s = await authState(p);
      assert.deepEqual([s.workspace, s.form, s.error], [true, false, null], name);
      assert.equal((await p.look("#account-email")).text, "user@example.com", name);
      assert.ok(await p.page.$(".tunnel-row:nth-child(1) .row-toggle.disconnect"), `${name}: the row still runs`);
      assert.deepEqual(await p.names("save_authtoken", "clear_authtoken", "stop_tunnel"), ["save_authtoken"], name);
      // Later starts carry the token of the newer sign-in.
      await p.page.click("#add-row-btn");
      await p.page.click(".tunnel-row:nth-child(2) .row-toggle");
      await p.waitCall("start_tunnel", 2);
      const tokens = (await p.calls("start_tunnel")).map((c) => c.args.authtoken);
      assert.deepEqual(tokens, ["tunnel-token-1", "tunnel-token-1"], name);
    } finally {
      held.open();
      await p.close();
    }
  }
});

test("a restore failing after a failed sign-in clears the stale token, unless that sign-in had saved its own", async () => {
  const gone = "Сохранённая сессия больше не действительна — войдите заново.";
  const refused = () => ({ status: 401, json: { detail: "токен отозван" } });
  // [case, the sign-in's failure, its error shown, commands, error shown after the restore's answer]
  const cases = [
    ["login refused", { "/v1/auth/login": () => ({ status: 401, json: { detail: "неверный пароль" } }) },
      "неверный пароль", ["clear_authtoken"], gone],
    ["its resolve failed after its save", { "/v1/tokens/resolve": () => ({ status: 500, json: {} }) },
      "ошибка сервера (500)", ["save_authtoken"], "ошибка сервера (500)"],
  ];
  for (const [name, failure, signInError, commands, after] of cases) {
    const held = heldRestore(refused, { ...fakeAccount(), ...failure });
    const p = await openPage({ answers: held.answers, account: held.account });
    try {
      await until(() => p.requests.some((r) => r.body?.token === "saved-token"), "the restore's resolve");
      await signIn(p);
      await p.page.waitForSelector("#auth-error:not([hidden])");
      assert.equal((await authState(p)).error, signInError, name);
      await answerHeldRestore(p, held);
      if (commands.includes("clear_authtoken")) await p.waitCall("clear_authtoken");
      await p.settle();
      const s = await authState(p);
      assert.deepEqual([s.workspace, s.form, s.error, s.button], [false, true, after, ["Войти", false]], name);
      assert.deepEqual(await p.names("save_authtoken", "clear_authtoken"), commands, name);
    } finally {
      held.open();
      await p.close();
    }
  }
});

test("the sub-domain refresh re-offers what is left, rebuilds missing rows, and a failure changes nothing", async () => {
  let subdomains = ["alpha", "beta"];
  let fail = false;
  const account = {
    "/v1/tokens/resolve": () =>
      fail
        ? { status: 500, json: {} }
        : { json: { email: "u@e", subdomains: subdomains.map((subdomain) => ({ subdomain })), plan_max_tunnels: 5 } },
  };
  const offers = (p) =>
    p.page.$$eval(".tunnel-row .row-subdomain", (ss) => ss.map((s) => [...s.options].map((o) => o.value)));
  let p = await openSignedIn({ account });
  try {
    await p.page.click("#add-row-btn");
    assert.deepEqual(await offers(p), [["alpha"], ["beta"]]);
    subdomains = ["beta", "gamma"];
    await p.page.click("#refresh-subdomains-btn");
    await p.page.waitForFunction(() => document.querySelector(".row-subdomain").value !== "alpha");
    assert.deepEqual(await offers(p), [["gamma"], ["beta"]]);
    assert.equal((await p.look("#account-email")).text, "u@e", "the shown address is not updated");
    fail = true;
    await p.page.click("#refresh-subdomains-btn");
    await until(() => p.consoleLines.some((l) => l.startsWith("refresh subdomains failed")), "the console line");
    assert.deepEqual(await offers(p), [["gamma"], ["beta"]]);
  } finally {
    await p.close();
  }
  fail = false;
  subdomains = [];
  p = await openSignedIn({ account });
  try {
    assert.equal(await p.page.$$eval(".tunnel-row", (r) => r.length), 0);
    assert.deepEqual([(await p.look("#empty-subdomains")).hidden, (await p.look("#add-row-btn")).hidden], [false, true]);
    subdomains = ["alpha"];
    await p.page.click("#refresh-subdomains-btn");
    await p.page.waitForSelector(".tunnel-row");
    assert.deepEqual(await offers(p), [["alpha"]]);
    assert.equal((await p.look("#empty-subdomains")).hidden, true);
  } finally {
    await p.close();
  }
});

test("resend: the failure in the error style, a later success in the hint style", async () => {
  let answer = { status: 429, json: { detail: "подождите минуту" } };
  const p = await openPage({ account: { ...fakeAccount({ verified: false }), "/v1/auth/resend": () => answer } });
  try {
    await signIn(p, "new@example.com", "pw");
    await p.page.waitForSelector("#verify-actions:not([hidden])");
    const status = () =>
      p.page.$eval("#verify-resend-status", (e) => [e.className, e.textContent, e.hidden]);
    assert.deepEqual(await status(), ["form-hint", "", true]);
    await p.page.click("#verify-resend-btn");
    await p.page.waitForSelector("#verify-resend-status:not([hidden])");
    assert.deepEqual(await status(), ["form-error", "подождите минуту", false]);
    assert.equal(await p.page.$eval("#verify-resend-btn", (b) => b.disabled), false);
    answer = { status: 200, text: "" };
    await p.page.click("#verify-resend-btn");
    await p.page.waitForFunction(() => document.querySelector("#verify-resend-status").className === "form-hint");
    assert.deepEqual(await status(), ["form-hint", "Письмо отправлено — проверьте входящие.", false]);
    const resends = p.requests.filter((r) => r.path === "/v1/auth/resend").map((r) => r.body);
    assert.deepEqual(resends, [{ email: "new@example.com" }, { email: "new@example.com" }]);
  } finally {
    await p.close();
  }
});

test("the forgotten-password link and the account pages open in the system browser", async () => {
  const p = await openPage();
  try {
    const cases = [
      ["", "https://account.quillow.ru/#reset-request"],
      [" \t ", "https://account.quillow.ru/#reset-request"],
      [" user+tag@example.com ", "https://account.quillow.ru/#reset-request=user%2Btag%40example.com"],
      ["a.b-c_d!~*'()@x.y", "https://account.quillow.ru/#reset-request=a.b-c_d!~*'()%40x.y"],
      ["почта@пример.рф", "https://account.quillow.ru/#reset-request=%D0%BF%D0%BE%D1%87%D1%82%D0%B0%40%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84"],
      ["a b&c=d#e", "https://account.quillow.ru/#reset-request=a%20b%26c%3Dd%23e"],
    ];
    for (const [typed] of cases) {
      await p.page.evaluate((v) => (document.querySelector("#email").value = v), typed);
      await p.page.click("#forgot-password-btn");
    }
    await p.page.click("#dashboard-link");
    assert.equal(await p.page.getAttribute("#dashboard-link", "href"), "https://account.quillow.ru/");
    assert.deepEqual(await p.opened(), [...cases.map((c) => c[1]), "https://account.quillow.ru/"]);
    assert.equal(p.page.url(), `${PAGE_ORIGIN}/index.html`, "the page itself never navigates");
    assert.deepEqual(p.requests, []);
  } finally {
    await p.close();
  }
});

// Two running rows and three shares, with one tunnel start and one share start still
// pending when the user signs out: the sign-out waits for both, then stops and removes
// everything, the late share included, before it revokes the token.
test("sign-out waits for pending starts, then stops, removes, switches off and revokes in order", async () => {
  const item = (id, subdomain = "alpha") => ({ id, name: id + ".txt", kind: "file", downloads: 0, subdomain });
  const three = { browse_enabled: true, browse_id: "B", subdomain: "alpha", items: [item("s1"), item("s2"), item("s3")], sizes: {} };
  let callsAtRevoke = null;
  const p = await openSignedIn({
    answers: { list_shares: { ok: three } },
    accountOptions: { subdomains: ["alpha", "beta", "gamma"] },
    account: {
      // The page waits for this reply, so the commands sent so far are all that came before it.
      "/v1/tokens/revoke-self": async () => {
        callsAtRevoke = await p.names("set_file_browser", "clear_authtoken");
        return { text: "" };
      },
    },
  });
  try {
    await p.page.waitForSelector("#share-rows .share-item", { state: "attached" });
    await p.page.click("#add-row-btn");
    const toggles = await p.page.$$(".row-toggle");
    await toggles[0].click();
    await p.page.waitForSelector(".tunnel-row:nth-child(1) .row-toggle.disconnect");
    await p.page.click("#add-row-btn");
    await p.answer("start_tunnel", { hold: true });
    await toggles[1].click();
    await p.answer("start_tunnel", { ok: null });
    await (await p.page.$$(".row-toggle"))[2].click();
    await p.page.waitForSelector(".tunnel-row:nth-child(3) .row-toggle.disconnect");
    await p.page.click("#tab-files");
    await p.answer("start_share", { hold: true });
    await p.emit("drag-drop", { paths: ["/home/u/late.txt"] });
    await p.waitHeld("start_share");
    await p.clearCalls();

    await p.page.click("#logout-btn");
    await p.settle();
    assert.deepEqual(await p.names("stop_tunnel", "remove_share"), [], "nothing happens while starts are pending");
    const heldIds = await p.page.evaluate(() => window.__fake.held().map((h) => h.args.id ?? h.args.paths[0]));
    const secondRow = heldIds.find((x) => x !== "/home/u/late.txt");
    await p.answer("list_shares", { ok: { ...three, items: [...three.items, item("s4")] } });
    await p.release("start_tunnel", { ok: null });
    await p.release("start_share", { ok: [] });
    await p.page.waitForSelector("#auth-form:not([hidden])");

    const calls = await p.calls();
    const stops = calls.filter((c) => c.cmd === "stop_tunnel").map((c) => c.args.id);
    assert.equal(stops.length, 3);
    assert.ok(stops.includes(secondRow), "the row whose start was pending is stopped too");
    const rowIds = await p.page.evaluate(() => [...document.querySelectorAll(".tunnel-row")].length);
    assert.equal(rowIds, 3, "the rows stay on the page, hidden");
    const order = calls
      .filter((c) => !["resize_window", "share_counters"].includes(c.cmd))
      .map((c) => (c.cmd === "remove_share" ? `remove ${c.args.id}` : c.cmd === "set_file_browser" ? `browse ${c.args.enabled}` : c.cmd));
    // The pending share start finishes with its own reload of the table first.
    assert.deepEqual(order, [
      "list_shares",
      "stop_tunnel", "stop_tunnel", "stop_tunnel",
      "list_shares",
      "remove s1", "remove s2", "remove s3", "remove s4",
      "browse false",
      "clear_authtoken",
    ]);
    const revokes = p.requests.filter((r) => r.path === "/v1/tokens/revoke-self");
    assert.deepEqual(revokes.map((r) => r.body), [{ token: "saved-token" }]);
    assert.deepEqual(callsAtRevoke, ["set_file_browser"], "the token is revoked after the switch-off, before the clear");
    const s = await authState(p);
    assert.deepEqual([s.form, s.workspace, s.error, s.email, s.password, s.button], [true, false, null, "", "", ["Войти", false]]);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "email");
    assert.equal(await p.page.$eval("#share-browse", (b) => b.checked), false);
  } finally {
    await p.close();
  }
});

// The workspace stays usable until the sign-out ends; what the user starts meanwhile
// would come after the stops and removals and outlive the session.
test("nothing starts while a sign-out runs", async () => {
  // [case, the tab, set-up before the sign-out, what the user does while the revoke is pending]
  const cases = [
    ["a row's start", "#tab-tunnels", null, (p) => p.page.click(".row-toggle")],
    ["a drop", "#tab-files", null, (p) => p.emit("drag-drop", { paths: ["/home/u/a.txt"] })],
    ["a picker answered late", "#tab-files",
      async (p) => {
        await p.answer("pick_shared_files", { hold: true });
        await p.page.click("#share-pick-files");
        await p.waitHeld("pick_shared_files");
      },
      (p) => p.release("pick_shared_files", { ok: ["/home/u/b.txt"] })],
  ];
  for (const [name, tab, setUp, act] of cases) {
    let open;
    const gate = new Promise((resolve) => (open = resolve));
    const p = await openSignedIn({ account: { "/v1/tokens/revoke-self": async () => (await gate, { text: "" }) } });
    try {
      await p.page.click(tab);
      if (setUp) await setUp(p);
      await p.page.click("#logout-btn");
      await until(() => p.requests.some((r) => r.path === "/v1/tokens/revoke-self"), "the revoke");
      await act(p);
      await p.settle();
      open();
      await p.page.waitForSelector("#auth-form:not([hidden])");
      await p.settle();
      assert.deepEqual(await p.names("start_tunnel", "start_share"), [], name);
    } finally {
      open();
      await p.close();
    }
  }
});

test("sign-out while offline still deletes the saved token and shows the sign-in step", async () => {
  const p = await openSignedIn({ account: { "/v1/tokens/revoke-self": () => "abort" }, answers: { set_file_browser: { err: "нет" } } });
  try {
    await p.page.click("#logout-btn");
    await p.page.waitForSelector("#auth-form:not([hidden])");
    assert.deepEqual(await p.names("set_file_browser", "clear_authtoken"), ["set_file_browser", "clear_authtoken"]);
    assert.ok(p.consoleLines.some((l) => l.startsWith("revoke-self failed")), p.consoleLines.join("\n"));
    assert.ok(p.consoleLines.some((l) => l.startsWith("set_file_browser failed")));
    assert.equal((await authState(p)).error, null);
  } finally {
    await p.close();
  }
});

test("a refused clear at sign-out leaves the session open", async () => {
  const p = await openSignedIn({ answers: { clear_authtoken: { err: "нет доступа" } } });
  try {
    await p.page.click("#logout-btn");
    await p.waitCall("clear_authtoken");
    await p.settle();
    const s = await authState(p);
    assert.deepEqual([s.workspace, s.form], [true, false]);
  } finally {
    await p.close();
  }
});
