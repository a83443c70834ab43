// Tunnel rows: sub-domain offers, plan limits, ports, the remove rule, start and stop,
// and what the tunnel client's events do to a row.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openSignedIn, close, PAGE_ORIGIN } from "./harness.mjs";

after(close);

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// What every row shows, in order.
const rowsView = (p) =>
  p.page.$$eval(".tunnel-row", (rs) =>
    rs.map((r) => {
      const q = (s) => r.querySelector(s);
      return {
        options: [...q(".row-subdomain").options].map((o) => o.value),
        value: q(".row-subdomain").value,
        port: q(".row-port").value,
        toggle: [q(".row-toggle").textContent, q(".row-toggle").className, q(".row-toggle").disabled],
        locked: q(".row-subdomain").disabled && q(".row-port").disabled,
        remove: !q(".row-remove").hidden,
        error: q(".row-error").hidden ? null : q(".row-error").textContent,
        link: q(".row-link").hidden ? null : [q(".row-link").textContent, q(".row-link").getAttribute("href")],
      };
    }),
  );

const addHidden = (p) => p.page.$eval("#add-row-btn", (b) => b.hidden);
const toggle = (p, n) => p.page.click(`.tunnel-row:nth-child(${n}) .row-toggle`);
const rowId = async (p, n) => {
  const starts = await p.calls("start_tunnel");
  return starts[n].args.id;
};

test("sub-domain offers and the plan's limit", async () => {
  // [sub-domains, plan limit, clicks on the add button, sub-domain of each row, add button hidden, empty hint shown]
  const cases = [
    [[], 5, 0, [], true, true],
    [["a"], 0, 0, ["a"], true, false],
    [["a", "b"], 1, 0, ["a"], true, false],
    [["a", "b"], 5, 1, ["a", "b"], true, false],
    [["a", "b", "c"], 5, 1, ["a", "b"], false, false],
    [["a", "b", "c"], 2, 1, ["a", "b"], true, false],
  ];
  for (const [subdomains, plan, adds, chosen, hidden, hint] of cases) {
    const p = await openSignedIn({ accountOptions: { subdomains, plan } });
    const name = `${subdomains} under ${plan}`;
    try {
      for (let i = 0; i < adds; i++) await p.page.click("#add-row-btn");
      const view = await rowsView(p);
      assert.deepEqual(view.map((r) => r.value), chosen, name);
      assert.equal(await addHidden(p), hidden, name);
      assert.equal((await p.look("#empty-subdomains")).hidden, !hint, name);
      if (subdomains.length === 3 && plan === 5) {
        assert.deepEqual(view.map((r) => r.options), [["a", "c"], ["b", "c"]], "a row never offers another row's choice");
        await p.page.selectOption(".tunnel-row:nth-child(1) .row-subdomain", "c");
        assert.deepEqual((await rowsView(p)).map((r) => r.options), [["a", "c"], ["a", "b"]]);
        assert.equal(await addHidden(p), false);
      }
    } finally {
      await p.close();
    }
  }
});

test("ports count up from 3000 and the remove button shows only beside other idle rows", async () => {
  const p = await openSignedIn({ accountOptions: { subdomains: ["a", "b", "c", "d"] } });
  try {
    let view = await rowsView(p);
    assert.deepEqual(view.map((r) => [r.port, r.remove]), [["3000", false]], "the only row has no ×");
    await p.page.click("#add-row-btn");
    await p.page.click("#add-row-btn");
    view = await rowsView(p);
    assert.deepEqual(view.map((r) => [r.port, r.remove]), [["3000", true], ["3001", true], ["3002", true]]);
    await p.page.click(".tunnel-row:nth-child(1) .row-remove");
    await p.page.click(".tunnel-row:nth-child(1) .row-remove");
    view = await rowsView(p);
    assert.deepEqual(view.map((r) => [r.port, r.value, r.remove]), [["3002", "c", false]]);
    await p.page.click("#add-row-btn");
    view = await rowsView(p);
    assert.deepEqual(view.map((r) => [r.port, r.value, r.remove]), [["3002", "c", true], ["3001", "a", true]], "removed rows do not count");
    await toggle(p, 1);
    await p.page.waitForSelector(".tunnel-row:nth-child(1) .row-toggle.disconnect");
    view = await rowsView(p);
    assert.deepEqual(view.map((r) => r.remove), [false, true], "a running row has no ×; its idle peer keeps its own");
    assert.deepEqual(await p.names("stop_tunnel", "remove_share"), [], "removing rows sends nothing");
  } finally {
    await p.close();
  }
});

test("starting: the command's arguments, a refusal, a row with no sub-domain", async () => {
  let subdomains = ["alpha", "beta"];
  const account = {
    "/v1/tokens/resolve": () => ({
      json: { email: "u@e", subdomains: subdomains.map((subdomain) => ({ subdomain })), plan_max_tunnels: 5 },
    }),
  };
  const p = await openSignedIn({ account, answers: { start_tunnel: [{ err: "некорректный поддомен" }, { ok: null }] } });
  try {
    await p.page.click("#add-row-btn");
    await p.page.fill(".tunnel-row:nth-child(2) .row-port", "8080");
    await toggle(p, 1);
    await p.page.waitForSelector(".tunnel-row:nth-child(1) .row-error:not([hidden])");
    let view = await rowsView(p);
    assert.deepEqual([view[0].error, view[0].toggle, view[0].locked], ["некорректный поддомен", ["Подключить", "row-toggle connect", false], false]);
    await p.answer("start_tunnel", { hold: true });
    await toggle(p, 1);
    await p.waitHeld("start_tunnel");
    assert.equal((await rowsView(p))[0].error, null, "a new start first clears the line");
    await p.release("start_tunnel", { ok: null });
    await p.page.waitForSelector(".tunnel-row:nth-child(1) .row-toggle.disconnect");
    view = await rowsView(p);
    assert.deepEqual([view[0].toggle, view[0].locked, view[0].link], [["Отключить", "row-toggle disconnect", false], true, null]);
    await p.answer("start_tunnel", { ok: null });
    await toggle(p, 2);
    await p.page.waitForSelector(".tunnel-row:nth-child(2) .row-toggle.disconnect");
    const starts = (await p.calls("start_tunnel")).map((c) => c.args);
    assert.equal(starts.length, 3);
    assert.match(starts[0].id, UUID_V4);
    assert.equal(starts[0].id, starts[1].id, "a row keeps its id");
    assert.notEqual(starts[2].id, starts[0].id);
    assert.deepEqual(starts.map(({ id, ...rest }) => rest), [
      { domain: "quillow.ru", authtoken: "saved-token", subdomain: "alpha", localPort: 3000 },
      { domain: "quillow.ru", authtoken: "saved-token", subdomain: "alpha", localPort: 3000 },
      { domain: "quillow.ru", authtoken: "saved-token", subdomain: "beta", localPort: 8080 },
    ]);

    // A refresh that takes away the idle row's sub-domain leaves it with nothing to start.
    await p.emit("frpc-exit", { id: starts[2].id, code: null });
    subdomains = ["alpha"];
    await p.page.click("#refresh-subdomains-btn");
    await p.page.waitForFunction(() => document.querySelectorAll(".tunnel-row:nth-child(2) option").length === 0);
    await toggle(p, 2);
    view = await rowsView(p);
    assert.deepEqual([view[0].value, view[0].locked], ["alpha", true], "the running row keeps its value");
    assert.equal(view[1].error, "нет доступного поддомена для этой строки");
    assert.equal((await p.calls("start_tunnel")).length, 3, "nothing is sent");

    // A refresh that takes away the running row's own sub-domain: its tunnel still runs there.
    subdomains = ["beta", "gamma"];
    await p.page.click("#refresh-subdomains-btn");
    await p.page.waitForFunction(() => document.querySelector(".tunnel-row:nth-child(2) .row-subdomain").value === "beta");
    view = await rowsView(p);
    assert.deepEqual(view.map((r) => [r.value, r.options, r.locked]), [["alpha", ["alpha", "gamma"], true], ["beta", ["beta", "gamma"], false]]);
    assert.equal(await addHidden(p), false, "gamma is still free");
    await p.emit("frpc-log", { id: starts[0].id, line: "start proxy success" });
    assert.deepEqual((await rowsView(p))[0].link, ["https://alpha.quillow.ru", "https://alpha.quillow.ru"]);
  } finally {
    await p.close();
  }
});

test("the client's output lines", async () => {
  const p = await openSignedIn({ accountOptions: { subdomains: ["alpha"] } });
  try {
    await toggle(p, 1);
    await p.page.waitForSelector(".row-toggle.disconnect");
    const id = await rowId(p, 0);
    const link = ["https://alpha.quillow.ru", "https://alpha.quillow.ru"];
    // [line, the error line afterwards, the link afterwards]
    const cases = [
      ["[I] [service.go:301] try to connect to server...", null, null],
      ["  [E] login to server error: EOF  ", "[E] login to server error: EOF", null],
      ["start proxy success", null, link],
      ["dial tcp: Error: connection refused", "dial tcp: Error: connection refused", link],
      ["note: errors found", "dial tcp: Error: connection refused", link],
      ["error_code=7", "dial tcp: Error: connection refused", link],
      ["xerror and error2", "dial tcp: Error: connection refused", link],
      ["proxy [web] start proxy success despite an error", null, link],
      ["FATAL ERROR: config", "FATAL ERROR: config", link],
      ["error:", "error:", link],
      ["login to server error", "login to server error", link],
      ["[W] Login To Server Error", "[W] Login To Server Error", link],
      ["[e] small letter", "[W] Login To Server Error", link],
      ["-error-", "-error-", link],
      ["<b onmouseover=alert(1)>error</b>", "<b onmouseover=alert(1)>error</b>", link],
    ];
    for (const [line, error, wantLink] of cases) {
      await p.emit("frpc-log", { id, line });
      const [row] = await rowsView(p);
      assert.deepEqual([row.error, row.link], [error, wantLink], JSON.stringify(line));
    }
    assert.equal(await p.page.$$eval(".row-error b", (b) => b.length), 0, "a line is text, never markup");
    await p.emit("frpc-log", { id: "11111111-1111-4111-8111-111111111111", line: "[E] someone else's" });
    await p.emit("frpc-exit", { id: "11111111-1111-4111-8111-111111111111", code: 3 });
    const [row] = await rowsView(p);
    assert.deepEqual([row.error, row.toggle[0]], ["<b onmouseover=alert(1)>error</b>", "Отключить"], "events of unknown ids change nothing");

    await p.page.click(".row-link");
    assert.deepEqual(await p.opened(), ["https://alpha.quillow.ru"]);
    assert.equal(p.page.url(), `${PAGE_ORIGIN}/index.html`);
    assert.equal(p.context.pages().length, 1, "no new browsing context opens");
  } finally {
    await p.close();
  }
});

test("the client's exit codes", async () => {
  // [code, the error line afterwards]
  const cases = [
    [0, "[E] before"],
    [null, "[E] before"],
    [1, "процесс завершился с кодом 1"],
    [-1073741510, "процесс завершился с кодом -1073741510"],
  ];
  const p = await openSignedIn({ accountOptions: { subdomains: ["alpha"] } });
  try {
    for (const [code, error] of cases) {
      await toggle(p, 1);
      await p.page.waitForSelector(".row-toggle.disconnect");
      const starts = await p.calls("start_tunnel");
      const id = starts.at(-1).args.id;
      await p.emit("frpc-log", { id, line: "start proxy success" });
      await p.emit("frpc-log", { id, line: "[E] before" });
      await p.emit("frpc-exit", { id, code });
      const [row] = await rowsView(p);
      assert.deepEqual(
        [row.error, row.toggle, row.locked, row.link],
        [error, ["Подключить", "row-toggle connect", false], false, null],
        `code ${code}`,
      );
    }
  } finally {
    await p.close();
  }
});

// The exit of a stopped run carries only the row's id: until it has come, a new start
// of the row would be taken for the old run and set idle by that late exit.
test("a stopped row waits for its own exit before it can start again", async () => {
  const p = await openSignedIn({ accountOptions: { subdomains: ["alpha", "beta"] } });
  try {
    await p.page.click("#add-row-btn");
    await toggle(p, 1);
    await p.page.waitForSelector(".tunnel-row:nth-child(1) .row-toggle.disconnect");
    const id = await rowId(p, 0);
    await p.emit("frpc-log", { id, line: "start proxy success" });
    await toggle(p, 1);
    await p.waitCall("stop_tunnel");
    await p.page.waitForSelector(".tunnel-row:nth-child(1) .row-toggle:disabled");
    let [row, other] = await rowsView(p);
    assert.deepEqual(
      [row.toggle, row.locked, row.link, row.remove, other.remove],
      [["Отключить", "row-toggle disconnect", true], true, null, false, true],
    );
    await p.page.click(".tunnel-row:nth-child(1) .row-toggle", { force: true });
    assert.equal((await p.calls("start_tunnel")).length, 1, "a disabled toggle sends nothing");
    assert.deepEqual((await p.calls("stop_tunnel")).map((c) => c.args), [{ id }]);

    await p.emit("frpc-exit", { id, code: 1 });
    [row, other] = await rowsView(p);
    assert.deepEqual(
      [row.toggle, row.locked, row.error, row.remove, other.remove],
      [["Подключить", "row-toggle connect", false], false, "процесс завершился с кодом 1", true, true],
    );
    await toggle(p, 1);
    await p.page.waitForSelector(".tunnel-row:nth-child(1) .row-toggle.disconnect");
    assert.equal((await p.calls("start_tunnel")).at(-1).args.id, id);

    // A refused stop leaves the row running, to be stopped again.
    await p.answer("stop_tunnel", { err: "нет такого туннеля" });
    await toggle(p, 1);
    await p.page.waitForSelector(".tunnel-row:nth-child(1) .row-error:not([hidden])");
    [row] = await rowsView(p);
    assert.deepEqual([row.error, row.toggle], ["нет такого туннеля", ["Отключить", "row-toggle disconnect", false]]);

    // A client that ends before its start is answered leaves the row idle, not waiting for an exit twice.
    await p.emit("frpc-exit", { id, code: 1 });
    await p.answer("start_tunnel", { hold: true });
    await toggle(p, 1);
    await p.waitHeld("start_tunnel");
    await p.emit("frpc-exit", { id, code: 2 });
    await p.release("start_tunnel", { ok: null });
    await p.settle();
    [row] = await rowsView(p);
    assert.deepEqual([row.toggle, row.error], [["Подключить", "row-toggle connect", false], "процесс завершился с кодом 2"]);
  } finally {
    await p.close();
  }
});

test("Enter in a row's port field does not reload the page", async () => {
  const p = await openSignedIn({ accountOptions: { subdomains: ["alpha"] } });
  try {
    await p.page.press(".row-port", "Enter");
    await p.settle();
    assert.equal((await rowsView(p)).length, 1);
    assert.deepEqual(await p.names("load_authtoken"), ["load_authtoken"], "the page was not loaded again");
  } finally {
    await p.close();
  }
});

test("a row starts only on a whole port from 1 to 65535, as typed into its field", async () => {
  const BAD = "порт должен быть целым числом от 1 до 65535";
  // [what is typed, the port started or null for the error line]
  const cases = [
    ["", null],
    ["0", null],
    ["1", 1],
    ["65535", 65535],
    ["65536", null],
    ["1e3", null],
    ["1.5", null],
    ["-1", null],
    [" 80 ", 80],
  ];
  const p = await openSignedIn();
  try {
    for (const [typed, port] of cases) {
      const name = JSON.stringify(typed);
      await p.clearCalls();
      await p.page.fill(".row-port", "");
      await p.page.type(".row-port", typed);
      await toggle(p, 1);
      if (port === null) {
        await p.page.waitForSelector(".row-error:not([hidden])");
        assert.equal((await rowsView(p))[0].error, BAD, name);
        assert.deepEqual(await p.names("start_tunnel"), [], `${name}: nothing is sent`);
        continue;
      }
      await p.page.waitForSelector(".row-toggle.disconnect");
      const [{ args }] = await p.calls("start_tunnel");
      assert.equal(args.localPort, port, name);
      assert.equal((await rowsView(p))[0].error, null, name);
      await toggle(p, 1);
      await p.waitCall("stop_tunnel");
      await p.emit("frpc-exit", { id: args.id, code: 0 });
      await p.page.waitForSelector(".row-toggle.connect:not([disabled])");
    }
  } finally {
    await p.close();
  }
});
