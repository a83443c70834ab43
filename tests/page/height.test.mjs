// The window's height as the page asks for it with resize_window.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openPage, openSignedIn, fakeAccount, close } from "./harness.mjs";

after(close);

const heights = async (p) => (await p.calls("resize_window")).map((c) => c.args.height);
const paneHeights = (p) =>
  p.page.evaluate(() => [document.querySelector("#pane-tunnels").style.height, document.querySelector("#pane-files").style.height]);

// The boxes of the worked example: header 24, account line 18.5, tab bar 33, bottom links 17.
const EXAMPLE_CSS = `
  .brand { height: 24px; }
  #account-bar { height: 18.5px; }
  .tabs { height: 33px; }
  .bottom-links { height: 17px; }
  #tunnel-form { height: 181.25px; }
`;

test("no height is ever asked for while the sign-in step shows", async () => {
  let verified = true;
  const account = {
    ...fakeAccount(),
    "/v1/auth/login": () => (verified ? { status: 401, json: { detail: "нет" } } : { json: { email_verified: false } }),
  };
  account["/v1/tokens/resolve"] = () => ({ status: 401, json: {} });
  const p = await openPage({ account, answers: { load_authtoken: { ok: { domain: "quillow.ru", authtoken: "old" } } } });
  try {
    await p.page.waitForSelector("#auth-error:not([hidden])", { state: "attached" });
    await p.page.fill("#email", "a@b.c");
    await p.page.click("#auth-btn");
    await p.page.waitForFunction(() => document.querySelector("#auth-error").textContent === "нет");
    verified = false;
    await p.page.click("#auth-btn");
    await p.page.waitForSelector("#verify-note:not([hidden])");
    await p.page.click("#verify-resend-btn");
    await p.page.waitForSelector("#verify-resend-status:not([hidden])");
    await p.settle();
    assert.deepEqual(await heights(p), []);
  } finally {
    await p.close();
  }
});

test("the 1040-pixel example: 410 on the tunnels tab, 800 on the files tab", async () => {
  const p = await openPage({ account: fakeAccount(), availHeight: 1040 });
  try {
    await p.page.addStyleTag({ content: EXAMPLE_CSS });
    await p.page.fill("#email", "a@b.c");
    await p.page.click("#auth-btn");
    await p.page.waitForSelector("#workspace:not([hidden])");
    await p.waitCall("resize_window");
    assert.deepEqual(await heights(p), [410]);
    assert.deepEqual(await paneHeights(p), ["181.25px", "181.25px"]);
    await p.page.click("#tab-files");
    await p.waitCall("resize_window", 2);
    assert.deepEqual(await paneHeights(p), ["571.5px", "571.5px"]);
    await p.page.click("#tab-tunnels");
    await p.waitCall("resize_window", 3);
    await p.page.click("#tab-tunnels");
    await p.settle();
    assert.deepEqual(await heights(p), [410, 800, 410], "the same tab again sends nothing");

    // A hidden account line adds nothing to the chrome: 18.5 + its 4 px margin less.
    await p.page.evaluate(() => (document.querySelector("#account-bar").hidden = true));
    await p.page.click("#tab-tunnels");
    await p.waitCall("resize_window", 4);
    assert.deepEqual(await heights(p), [410, 800, 410, 388]);

    // A sign-out gives the window back the height it opened with, and the next sign-in its own.
    await p.page.evaluate(() => (document.querySelector("#account-bar").hidden = false));
    await p.page.click("#tab-tunnels");
    await p.waitCall("resize_window", 5);
    await p.page.click("#logout-btn");
    await p.page.waitForSelector("#auth-form:not([hidden])");
    await p.page.fill("#email", "a@b.c");
    await p.page.click("#auth-btn");
    await p.page.waitForSelector("#workspace:not([hidden])");
    await p.settle();
    assert.deepEqual(await heights(p), [410, 800, 410, 388, 410, 800, 410]);
  } finally {
    await p.close();
  }
});

test("twenty requests in one frame measure once and send one height", async () => {
  const p = await openSignedIn({ availHeight: 1040 });
  try {
    const before = (await heights(p)).length;
    await p.page.evaluate(() => {
      for (let i = 0; i < 20; i++) document.querySelector(i % 2 ? "#tab-files" : "#tab-tunnels").click();
    });
    await p.settle();
    assert.deepEqual((await heights(p)).slice(before), [800], "one height, that of the last tab");
  } finally {
    await p.close();
  }
});

test("rows grow the window until their list reaches its maximum; shares leave it alone", async () => {
  const many = Array.from({ length: 12 }, (_, i) => `s${i}`);
  const p = await openSignedIn({ availHeight: 1040, accountOptions: { subdomains: many, plan: 12 } });
  try {
    const step = await p.page.evaluate(() => document.querySelector(".tunnel-row").getBoundingClientRect().height + 10);
    // Past the pane's floor of 160 first, so that every row shows in full in the height.
    await p.page.click("#add-row-btn");
    await p.settle();
    const start = (await heights(p)).length - 1;
    for (let i = 0; i < 8; i++) {
      await p.page.click("#add-row-btn");
      await p.settle();
    }
    const sent = (await heights(p)).slice(start);
    const growth = sent.slice(1).map((h, i) => h - sent[i]);
    assert.ok(growth.length >= 3, `the window grew: ${sent}`);
    for (const g of growth.slice(0, -1)) assert.ok(Math.abs(g - step) <= 1, `each row adds its height and the gap: ${growth} vs ${step}`);
    assert.ok(growth.at(-1) > 0 && growth.at(-1) <= step + 1, "the last row fills the list up to its maximum");
    const list = await p.page.$eval("#tunnel-rows", (e) => [e.clientHeight, e.scrollHeight]);
    assert.equal(list[0], 264);
    assert.ok(list[1] > 264, "further rows scroll inside the card");
    assert.ok(sent.length < 9, "no height once the list is full");

    await p.page.click("#tab-files");
    await p.settle();
    const onFiles = (await heights(p)).length;
    await p.answer("list_shares", {
      ok: {
        browse_enabled: false, browse_id: null, subdomain: "s0", sizes: {},
        items: many.map((id) => ({ id, name: id, kind: "file", downloads: 0, subdomain: "s0" })),
      },
    });
    await p.emit("drag-drop", { paths: ["/home/u/a"] });
    await p.page.waitForSelector("#share-rows .share-item");
    await p.settle();
    assert.equal((await heights(p)).length, onFiles, "adding shares on the files tab sends nothing");
    const scroll = await p.page.$eval("#share-list", (e) => e.scrollHeight > e.clientHeight);
    assert.ok(scroll, "the list scrolls inside the pane");
  } finally {
    await p.close();
  }
});

test("a refused height goes to the console and is not tried again", async () => {
  const p = await openSignedIn({ availHeight: 1040, answers: { resize_window: { err: "no main window" } } });
  try {
    await p.page.click("#tab-tunnels");
    await p.settle();
    assert.equal((await heights(p)).length, 1);
    assert.ok(p.consoleLines.some((l) => l.startsWith("resize_window failed")));
  } finally {
    await p.close();
  }
});

test("a row's error line and its link going away refit the window to the card", async () => {
  // Three sub-domains keep the add button, so that two rows make a card above the pane's floor.
  const p = await openSignedIn({ availHeight: 1040, accountOptions: { subdomains: ["a", "b", "c"] } });
  try {
    await p.page.click("#add-row-btn");
    await p.page.click(".tunnel-row:nth-child(1) .row-toggle");
    await p.page.waitForSelector(".row-toggle.disconnect");
    const [{ args }] = await p.calls("start_tunnel");
    await p.settle();
    const fits = () =>
      p.page.evaluate(() => {
        const pane = document.querySelector("#pane-tunnels").getBoundingClientRect().height;
        const card = document.querySelector("#tunnel-form").getBoundingClientRect().height;
        return Math.abs(pane - card) < 0.01;
      });
    // [event, payload]
    const steps = [
      ["frpc-log", { id: args.id, line: "start proxy success" }],
      ["frpc-log", { id: args.id, line: "[E] a long error line that the card has to make room for" }],
      ["frpc-exit", { id: args.id, code: 1 }],
    ];
    for (const [event, payload] of steps) {
      const before = (await heights(p)).length;
      await p.emit(event, payload);
      await p.settle();
      assert.ok(await fits(), `the pane fits the card after ${event} ${JSON.stringify(payload)}`);
      assert.ok((await heights(p)).length > before, `a new height after ${event}`);
    }
  } finally {
    await p.close();
  }
});
