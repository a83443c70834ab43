// The share table: the sub-domain choice, drops and pickers, the list and its redraw,
// removal, the browse checkbox, copy feedback, the counter poll and status lines.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openSignedIn, close, until } from "./harness.mjs";

after(close);

const item = (id, extra = {}) => ({ id, name: `${id}.txt`, kind: "file", downloads: 0, subdomain: "alpha", ...extra });
const listing = (items, extra = {}) => ({
  browse_enabled: false,
  browse_id: null,
  subdomain: items[0]?.subdomain ?? null,
  items,
  sizes: {},
  ...extra,
});

const tableView = (p) =>
  p.page.$$eval("#share-rows > tr", (trs) =>
    trs.map((tr) =>
      tr.classList.contains("share-item")
        ? [
            tr.querySelector(".share-file-name").textContent,
            tr.querySelector(".share-file-name").title,
            tr.querySelector(".share-kind").textContent,
            tr.querySelector(".share-file-size").textContent,
            tr.querySelector(".share-downloads").textContent,
          ]
        : ["error row", tr.hidden ? null : tr.querySelector(".share-error").textContent],
    ),
  );

const chromeView = (p) =>
  p.page.evaluate(() => {
    const $ = (s) => document.querySelector(s);
    return {
      badge: $("#tab-files-badge").hidden ? null : $("#tab-files-badge").textContent,
      empty: !$("#share-empty").hidden,
      box: [$("#share-browse").checked, $("#share-browse").disabled],
      browse: $("#share-browse-line").hidden ? null : $("#share-browse-link").value,
      error: $("#share-error").hidden ? null : $("#share-error").textContent,
    };
  });

async function onFilesTab(options = {}) {
  const p = await openSignedIn(options);
  await p.page.click("#tab-files");
  return p;
}

const lastStart = async (p) => (await p.calls("start_share")).at(-1)?.args;

test("the sub-domain that a new share goes to", async () => {
  // [sub-domains, sub-domain of the shares already listed, sub-domain of a running row, chosen]
  const cases = [
    [["alpha", "beta"], "beta", "alpha", "beta"],
    [["alpha", "beta"], null, "beta", "beta"],
    [["alpha", "beta"], null, null, "alpha"],
    [["alpha", "beta"], "gone", null, "alpha"],
    [["alpha", "beta", "gamma"], "gamma", "beta", "gamma"],
  ];
  for (const [subdomains, shared, running, want] of cases) {
    const answers = shared ? { list_shares: { ok: listing([item("s1", { subdomain: shared })]) } } : {};
    const p = await openSignedIn({ answers, accountOptions: { subdomains } });
    const name = `shares on ${shared}, row on ${running}`;
    try {
      if (running) {
        await p.page.selectOption(".row-subdomain", running);
        await p.page.click(".row-toggle");
        await p.page.waitForSelector(".row-toggle.disconnect");
      }
      await p.page.click("#tab-files");
      await p.emit("drag-drop", { paths: ["/home/u/a.txt"] });
      await p.waitCall("start_share");
      assert.deepEqual(
        await lastStart(p),
        { paths: ["/home/u/a.txt"], subdomain: want, domain: "quillow.ru", authtoken: "saved-token" },
        name,
      );
    } finally {
      await p.close();
    }
  }
});

test("drops count only on the files tab, and light the zone while dragging", async () => {
  const p = await openSignedIn();
  try {
    const active = () => p.page.$eval("#share-drop", (e) => e.classList.contains("active"));
    await p.emit("drag-enter", { paths: ["/x"] });
    assert.equal(await active(), false, "no highlight on the tunnels tab");
    await p.emit("drag-drop", { paths: ["/home/u/secret.txt"] });
    await p.settle();
    assert.deepEqual(await p.names("start_share"), [], "a drop across the tunnel rows shares nothing");

    await p.page.click("#tab-files");
    await p.emit("drag-enter", { paths: ["/x"] });
    assert.equal(await active(), true);
    await p.emit("drag-leave", {});
    assert.equal(await active(), false);
    await p.emit("drag-enter", {});
    await p.answer("list_shares", { ok: listing([item("s1")]) });
    await p.emit("drag-drop", { paths: ["/home/u/a.txt", "/home/u/dir"] });
    assert.equal(await active(), false);
    await p.waitCall("list_shares", 2);
    assert.deepEqual((await lastStart(p)).paths, ["/home/u/a.txt", "/home/u/dir"]);
    await p.page.waitForSelector("#share-rows .share-item");
  } finally {
    await p.close();
  }
});

test("failures and empty answers of drops, pickers and start_share", async () => {
  const p = await onFilesTab({ answers: { start_share: { err: "нечего расшаривать — перетащите файл или папку" } } });
  try {
    await p.emit("drag-drop", { paths: ["/nowhere"] });
    await p.page.waitForSelector("#share-error:not([hidden])");
    assert.equal((await chromeView(p)).error, "нечего расшаривать — перетащите файл или папку");
    assert.equal((await p.names("list_shares")).length, 1, "a refused start does not reload the table");

    for (const payload of [{}, { paths: "/home/u/a.txt" }, { paths: [] }, null]) {
      await p.emit("drag-drop", payload);
    }
    await p.page.click("#share-pick-files");
    await p.page.click("#share-pick-folder");
    await p.waitCall("pick_shared_folder");
    await p.settle();
    assert.equal((await p.names("start_share")).length, 1, "nothing else is shared");
    assert.equal((await chromeView(p)).error, "нечего расшаривать — перетащите файл или папку", "the line keeps its text");

    await p.answer("pick_shared_folder", { err: "channel closed" });
    await p.page.click("#share-pick-folder");
    await p.page.waitForFunction(() => document.querySelector("#share-error").textContent === "channel closed");

    await p.answer("pick_shared_files", { ok: ["/home/u/one.txt", "/home/u/two.txt"] });
    await p.answer("start_share", { ok: [] });
    await p.page.click("#share-pick-files");
    await p.waitCall("list_shares", 2);
    assert.deepEqual((await lastStart(p)).paths, ["/home/u/one.txt", "/home/u/two.txt"]);
    assert.equal((await chromeView(p)).error, null, "a start clears the line");
  } finally {
    await p.close();
  }
  const none = await onFilesTab({ accountOptions: { subdomains: [] } });
  try {
    await none.emit("drag-drop", { paths: ["/home/u/a.txt"] });
    await none.page.waitForSelector("#share-error:not([hidden])");
    assert.equal(
      (await chromeView(none)).error,
      "нет ни одного зарезервированного поддомена — зарезервируйте его в панели управления",
    );
    assert.deepEqual(await none.names("start_share"), []);
  } finally {
    await none.close();
  }
});

test("the table, its badge and the browse line follow every list", async () => {
  const first = listing(
    [
      item("dir1", { name: "Фото", kind: "folder", downloads: 2 }),
      item("f1", { name: "отчёт.pdf", downloads: 0 }),
      item("f2", { name: "b.bin", downloads: 7 }),
    ],
    { browse_enabled: true, browse_id: "BrowseId_0123456789abc", sizes: { dir1: "1.2 МБ", f1: "15 КБ" } },
  );
  const p = await onFilesTab({ answers: { list_shares: { ok: first } } });
  try {
    await p.page.waitForSelector("#share-rows .share-item");
    assert.deepEqual(await tableView(p), [
      ["Фото", "Фото", "папка", "1.2 МБ", "2"], ["error row", null],
      ["отчёт.pdf", "отчёт.pdf", "файл", "15 КБ", "0"], ["error row", null],
      ["b.bin", "b.bin", "файл", "", "7"], ["error row", null],
    ]);
    assert.deepEqual(await chromeView(p), {
      badge: "3",
      empty: false,
      box: [true, false],
      browse: "https://alpha.quillow.ru/files?id=BrowseId_0123456789abc",
      error: null,
    });
    await p.page.click("#share-rows tr:nth-child(3) .share-copy-link");
    await p.page.click("#share-browse-copy");
    await p.waitCall("copy_text", 2);
    assert.deepEqual((await p.calls("copy_text")).map((c) => c.args.text), [
      "https://alpha.quillow.ru/files?id=f1",
      "https://alpha.quillow.ru/files?id=BrowseId_0123456789abc",
    ]);

    // Unticking: the backend forgets the browse id. The next list drops f1, updates the
    // counts and sizes of the kept items in place and appends the new one.
    const kept = await p.page.$("#share-rows tr:nth-child(1)");
    await p.answer("list_shares", {
      ok: listing(
        [item("dir1", { name: "renamed", kind: "folder", downloads: 5 }), item("f2", { downloads: 8 }), item("f3", { subdomain: "alpha" })],
        { sizes: { dir1: "1.3 МБ", f2: "1 Б" } },
      ),
    });
    await p.page.click("#share-browse");
    await p.waitCall("list_shares", 2);
    await p.page.waitForFunction(() => document.querySelectorAll("#share-rows .share-item").length === 3 && !document.querySelector("#share-rows").textContent.includes("отчёт"));
    assert.deepEqual((await p.calls("set_file_browser")).map((c) => c.args), [{ enabled: false }]);
    assert.deepEqual(await tableView(p), [
      ["Фото", "Фото", "папка", "1.3 МБ", "5"], ["error row", null],
      ["b.bin", "b.bin", "файл", "1 Б", "8"], ["error row", null],
      ["f3.txt", "f3.txt", "файл", "", "0"], ["error row", null],
    ]);
    assert.ok(await kept.evaluate((tr) => tr.isConnected), "a kept item keeps its row");
    assert.deepEqual(await chromeView(p), { badge: "3", empty: false, box: [false, false], browse: null, error: null });

    // A refused switch puts the box back and says why; the list is read again all the same.
    await p.answer("set_file_browser", { err: "нет сервера" });
    await p.page.click("#share-browse");
    await p.waitCall("list_shares", 3);
    await p.page.waitForSelector("#share-error:not([hidden])");
    assert.deepEqual(await chromeView(p), { badge: "3", empty: false, box: [false, false], browse: null, error: "нет сервера" });
  } finally {
    await p.close();
  }
});

test("removing items, the last one included, and a refused removal", async () => {
  const p = await onFilesTab({
    answers: {
      list_shares: { ok: listing([item("s1"), item("s2")], { browse_enabled: true, browse_id: "B" }) },
      remove_share: [{ err: "что-то сломалось" }, { ok: null }],
    },
  });
  try {
    await p.page.waitForSelector("#share-rows .share-item");
    await p.page.click("#share-rows tr:nth-child(1) .share-stop");
    await p.page.waitForFunction(() => document.querySelectorAll("#share-rows tr").length === 2);
    assert.ok(p.consoleLines.some((l) => l.startsWith("remove_share failed")));
    assert.equal((await chromeView(p)).badge, "1");
    await p.page.click("#share-rows .share-stop");
    await p.page.waitForSelector("#share-empty:not([hidden])");
    assert.deepEqual((await p.calls("remove_share")).map((c) => c.args), [{ id: "s1" }, { id: "s2" }]);
    assert.deepEqual(await tableView(p), []);
    assert.deepEqual(await chromeView(p), { badge: null, empty: true, box: [true, true], browse: null, error: null });
    assert.equal((await p.look("#share-empty")).text, "Пока ничего не раздаётся");
  } finally {
    await p.close();
  }
});

test("copy feedback returns to the button's own label 1500 ms after each copy", async () => {
  const p = await onFilesTab({
    answers: { list_shares: { ok: listing([item("s1")], { browse_enabled: true, browse_id: "B" }) } },
    beforeLoad: (page) => page.clock.install(),
  });
  try {
    await p.page.waitForSelector("#share-rows .share-item", { state: "attached" });
    await p.page.waitForSelector("#share-browse-line:not([hidden])");
    const now = await p.page.evaluate(() => Date.now());
    await p.page.clock.pauseAt(now + 1000);
    const labels = () => p.page.evaluate(() => [document.querySelector(".share-copy-link").textContent, document.querySelector("#share-browse-copy").textContent]);
    await p.page.click(".share-copy-link");
    await p.page.click("#share-browse-copy");
    await p.waitCall("copy_text", 2);
    await p.page.waitForFunction(() => document.querySelector("#share-browse-copy").textContent === "Скопировано");
    assert.deepEqual(await labels(), ["Скопировано", "Скопировано"]);
    await p.page.clock.runFor(1000);
    await p.page.click(".share-copy-link");
    await p.waitCall("copy_text", 3);
    await p.page.clock.runFor(600);
    assert.deepEqual(await labels(), ["Скопировано", "Скопировать"], "the second copy starts its own 1500 ms");
    await p.page.clock.runFor(1000);
    assert.deepEqual(await labels(), ["копир.", "Скопировать"]);

    await p.answer("copy_text", { err: "буфер обмена недоступен" });
    await p.page.click(".share-copy-link");
    await p.page.click("#share-browse-copy");
    await p.page.waitForSelector("#share-error:not([hidden])");
    await p.page.waitForSelector(".share-item-error:not([hidden])");
    assert.deepEqual(await tableView(p), [["s1.txt", "s1.txt", "файл", "", "0"], ["error row", "буфер обмена недоступен"]]);
    assert.equal((await chromeView(p)).error, "буфер обмена недоступен");
    assert.deepEqual(await labels(), ["копир.", "Скопировать"]);
  } finally {
    await p.close();
  }
});

test("the counter poll: every 3000 ms, none while hidden, at once on focus and on showing again", async () => {
  const p = await onFilesTab({
    answers: {
      list_shares: { ok: listing([item("s1", { downloads: 1 }), item("s2", { downloads: 4 })]) },
      share_counters: { ok: { s1: 3 } },
    },
    beforeLoad: (page) => page.clock.install(),
  });
  try {
    await p.page.waitForSelector("#share-rows .share-item", { state: "attached" });
    const now = await p.page.evaluate(() => Date.now());
    await p.page.clock.pauseAt(now + 100);
    await p.clearCalls();
    const polls = async () => (await p.names("share_counters", "list_shares")).length;
    // Any 3000 ms hold exactly one tick of the poll.
    await p.page.clock.runFor(3000);
    assert.equal(await polls(), 1);
    await p.page.waitForFunction(() => document.querySelector("#share-rows .share-downloads").textContent === "3");
    assert.deepEqual((await tableView(p)).filter((r) => r[0] !== "error row").map((r) => r[4]), ["3", "4"], "a missing count leaves its cell");
    await p.page.clock.runFor(6000);
    assert.equal(await polls(), 3);
    assert.deepEqual(await p.names("list_shares"), [], "the poll never lists the shares");

    const setHidden = (hidden) =>
      p.page.evaluate((hidden) => {
        Object.defineProperty(document, "hidden", { value: hidden, configurable: true });
        Object.defineProperty(document, "visibilityState", { value: hidden ? "hidden" : "visible", configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    await setHidden(true);
    await p.page.clock.runFor(9000);
    assert.equal(await polls(), 3, "no poll while the window is minimised");
    await setHidden(false);
    assert.equal(await polls(), 4, "showing the window again polls at once");
    await p.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    assert.equal(await polls(), 5, "the focus polls at once");

    await p.answer("share_counters", { err: "сбой" });
    await p.page.clock.runFor(3000);
    await until(() => p.consoleLines.some((l) => l.startsWith("share_counters failed")), "the console line");
  } finally {
    await p.close();
  }
});

test("a share tunnel's status shows under every item of its sub-domain only", async () => {
  const p = await onFilesTab({
    answers: {
      list_shares: {
        ok: listing([item("a1"), item("b1", { subdomain: "beta" }), item("a2")]),
      },
    },
  });
  try {
    await p.page.waitForSelector("#share-rows .share-item", { state: "attached" });
    await p.emit("share-status", { subdomain: "alpha", ok: false, message: "процесс завершился с кодом 1" });
    const errors = async () => (await tableView(p)).filter((r) => r[0] === "error row").map((r) => r[1]);
    assert.deepEqual(await errors(), ["процесс завершился с кодом 1", null, "процесс завершился с кодом 1"]);
    await p.emit("share-status", { subdomain: "beta", ok: false, message: "[E] <i>login</i> to server error" });
    assert.deepEqual(await errors(), ["процесс завершился с кодом 1", "[E] <i>login</i> to server error", "процесс завершился с кодом 1"]);
    await p.emit("share-status", { subdomain: "alpha", ok: true, message: "" });
    assert.deepEqual(await errors(), [null, "[E] <i>login</i> to server error", null]);
    await p.emit("share-status", { subdomain: "gamma", ok: false, message: "x" });
    assert.deepEqual(await errors(), [null, "[E] <i>login</i> to server error", null]);
    assert.equal(await p.page.$$eval("#share-rows i", (i) => i.length), 0);
  } finally {
    await p.close();
  }
});

test("names, texts and addresses from outside are shown as text, never run as markup", async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const p = await onFilesTab({
    answers: { list_shares: { ok: listing([item("s1", { name: evil, downloads: evil }), item("s2", { name: "<b>bold</b>" })], { sizes: { s1: evil } }) } },
    accountOptions: { email: '<img src=y onerror="window.__pwned=2">@example.com' },
  });
  try {
    await p.page.waitForSelector("#share-rows .share-item", { state: "attached" });
    await p.emit("share-status", { subdomain: "alpha", ok: false, message: evil });
    await p.settle();
    const found = await p.page.evaluate(() => ({
      images: document.querySelectorAll("img").length,
      bold: document.querySelectorAll("#share-rows b").length,
      pwned: window.__pwned ?? null,
      name: document.querySelector(".share-file-name").textContent,
      email: document.querySelector("#account-email").textContent,
    }));
    assert.deepEqual(found, {
      images: 1,
      bold: 0,
      pwned: null,
      name: evil,
      email: '<img src=y onerror="window.__pwned=2">@example.com',
    });
    assert.deepEqual(p.outside, [], "nothing tried to load from outside");
  } finally {
    await p.close();
  }
});
