// Nothing out of reach on any screen: at work areas of 900, 600 and 400 px every
// control of both tabs and of the sign-in step can be brought into view, inside the
// window or by a pane that scrolls, and nothing covers it there.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { openSignedIn, fakeAccount, close } from "./harness.mjs";

after(close);

const LONG_SUB = "my-very-long-subdomain-for-the-team-demo-site";
const LONG_EMAIL = "anna.petrovna.ivanova.from.the.accounting.department@example-company-name.ru";
const ITEMS = Array.from({ length: 5 }, (_, i) => ({
  id: `id${i}`,
  name: i === 2 ? "Очень длинное имя файла без единого пробела_".repeat(3) + ".pdf" : `файл ${i}.txt`,
  kind: i === 0 ? "folder" : "file",
  downloads: i * 7,
  subdomain: "alpha",
}));
const LISTING = {
  browse_enabled: true,
  browse_id: "kq3Vd0fX2bHs9LmNpQrT1w",
  subdomain: "alpha",
  items: ITEMS,
  sizes: Object.fromEntries(ITEMS.map((it, i) => [it.id, `${i + 1}.5 МБ`])),
};

// The shell sets the window to what the page asks; the viewport stands in for it.
async function fitWindow(p) {
  await p.settle();
  const sent = (await p.calls("resize_window")).map((c) => c.args.height);
  const height = sent.at(-1) ?? 800;
  await p.page.setViewportSize({ width: 468, height });
  await p.settle();
  return height;
}

// Every shown control (and the lines that tell the user something) that cannot be
// scrolled into view by a scrolling box, or is cut or covered there.
function unreachable(page) {
  return page.evaluate(() => {
    const SELECTOR = "button, input, select, a, .form-error, .form-hint, #account-email, .share-empty";
    const shown = (e) => !e.closest("[hidden]") && !e.closest("template");
    const clips = (s, axis) => !["visible"].includes(s[axis]);
    const scrolls = (s, axis) => ["auto", "scroll"].includes(s[axis]);
    const faults = [];
    for (const e of document.querySelectorAll(SELECTOR)) {
      if (!shown(e)) continue;
      const name = e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}.${[...e.classList].join(".")} "${e.textContent.trim().slice(0, 30)}"`;
      e.scrollIntoView({ block: "center", inline: "nearest" });
      const box = e.getBoundingClientRect();
      if (box.width < 1 || box.height < 1) {
        faults.push(`${name}: no box`);
        continue;
      }
      const bad = [];
      if (box.left < -0.5 || box.right > innerWidth + 0.5 || box.top < -0.5 || box.bottom > innerHeight + 0.5) {
        bad.push("outside the window");
      }
      for (let a = e.parentElement; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        // A box that hides its overflow must not have been scrolled to show it.
        if (clips(s, "overflowY") && !scrolls(s, "overflowY") && a.scrollTop !== 0) bad.push(`hidden in ${a.id || a.className}`);
        if (clips(s, "overflowX") && !scrolls(s, "overflowX") && a.scrollLeft !== 0) bad.push(`hidden in ${a.id || a.className}`);
        if (a === document.body || !clips(s, "overflowY")) continue;
        const r = a.getBoundingClientRect();
        if (box.top < r.top - 0.5 || box.bottom > r.bottom + 0.5) bad.push(`cut by ${a.id || a.className}`);
        if (box.left < r.left - 0.5 || box.right > r.right + 0.5) bad.push(`cut sideways by ${a.id || a.className}`);
      }
      const card = e.closest("form");
      if (card && e !== card) {
        const r = card.getBoundingClientRect();
        if (box.right > r.right + 0.5 || box.left < r.left - 0.5) bad.push("wider than its card");
      }
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      if (!hit || !(e === hit || e.contains(hit) || hit.contains(e) && hit.tagName === "LABEL")) {
        bad.push(`covered by ${hit ? hit.tagName + "." + hit.className : "nothing"}`);
      }
      if (bad.length) faults.push(`${name}: ${[...new Set(bad)].join(", ")}`);
    }
    window.scrollTo(0, 0);
    return faults;
  });
}

async function assertReachable(p, what) {
  const height = await fitWindow(p);
  assert.deepEqual(await unreachable(p.page), [], `${what} in a window ${height} px high`);
}

for (const availHeight of [900, 600, 400]) {
  test(`everything is in reach at a work area of ${availHeight} px`, async () => {
    let login = () => ({ status: 401, json: { detail: "Неверная почта или пароль" } });
    const p = await openSignedIn({
      availHeight,
      accountOptions: { email: LONG_EMAIL, subdomains: [LONG_SUB, "alpha", "beta"] },
      account: { "/v1/auth/login": () => login() },
      answers: { list_shares: { ok: LISTING } },
    });
    try {
      // Three rows: one running with its link, one with an error line, one idle.
      await p.page.click("#add-row-btn");
      await p.page.click("#add-row-btn");
      await p.page.click(".tunnel-row:nth-child(1) .row-toggle");
      await p.page.waitForSelector(".tunnel-row:nth-child(1) .row-toggle.disconnect");
      const [{ args }] = await p.calls("start_tunnel");
      await p.emit("frpc-log", { id: args.id, line: "[I] [web] start proxy success" });
      await p.page.fill(".tunnel-row:nth-child(2) .row-port", "");
      await p.page.click(".tunnel-row:nth-child(2) .row-toggle");
      await assertReachable(p, "the tunnels tab");
      const columns = await p.page.$$eval(".tunnel-row", (rs) =>
        rs.map((r) => [".row-subdomain", ".row-port", ".row-toggle"].map((s) => {
          const b = r.querySelector(s).getBoundingClientRect();
          return [Math.round(b.left), Math.round(b.right)];
        })),
      );
      assert.deepEqual(columns[1], columns[0], "a row without its × lines up with one that has it");
      assert.deepEqual(columns[2], columns[0]);
      const title = await p.page.$eval(".tunnel-row:nth-child(1) .row-subdomain", (s) => [s.value, s.title]);
      assert.deepEqual(title, [LONG_SUB, LONG_SUB], "the select's tooltip holds the whole sub-domain");

      await p.page.click("#tab-files");
      await p.page.waitForSelector("#share-browse-line:not([hidden])");
      await p.page.click(".share-item:nth-child(1) .share-copy-link");
      await p.page.waitForFunction(() => document.querySelector(".share-copy-link").textContent === "Скопировано");
      await assertReachable(p, "the files tab with five shares, one link just copied");
      const room = await p.page.evaluate(() => {
        const list = document.querySelector("#share-list");
        const head = document.querySelector(".share-table thead").getBoundingClientRect().height;
        const row = document.querySelector(".share-item").getBoundingClientRect().height;
        return { list: list.clientHeight, three: head + 3 * row, sideways: list.scrollWidth > list.clientWidth };
      });
      assert.ok(room.list >= room.three - 0.5, `room for three rows: ${JSON.stringify(room)}`);
      assert.equal(room.sideways, false, "no horizontal scroll bar under the table");

      // Signing out from the tunnels tab, then a failed sign-in and an unconfirmed address.
      await p.page.click("#tab-tunnels");
      await fitWindow(p);
      await p.page.click("#logout-btn");
      await p.page.waitForSelector("#auth-form:not([hidden])");
      await p.page.fill("#email", LONG_EMAIL);
      await p.page.fill("#password", "pw");
      await p.page.click("#auth-btn");
      await p.page.waitForSelector("#auth-error:not([hidden])");
      await assertReachable(p, "the sign-in step with an error line after a sign-out");
      login = () => ({ json: { email_verified: false } });
      await p.page.click("#auth-btn");
      await p.page.waitForSelector("#verify-note:not([hidden])");
      await assertReachable(p, "the sign-in step with the unconfirmed-address notice");
      await p.page.click("#verify-resend-btn");
      await p.page.waitForSelector("#verify-resend-status:not([hidden])");
      await assertReachable(p, "the notice with the resend's answer");
    } finally {
      await p.close();
    }
  });
}

test("a sign-out gives the window back its opening height, bounded by the screen", async () => {
  // [work area, the height after the sign-out]
  const cases = [
    [1040, 800],
    [600, 500],
    [300, 240],
  ];
  for (const [availHeight, want] of cases) {
    const p = await openSignedIn({ availHeight, account: fakeAccount() });
    try {
      await p.page.click("#logout-btn");
      await p.page.waitForSelector("#auth-form:not([hidden])");
      await p.settle();
      const sent = (await p.calls("resize_window")).map((c) => c.args.height);
      assert.equal(sent.at(-1), want, `${availHeight}: ${sent}`);
      assert.notEqual(sent.at(-2), want, "the tunnels tab had set another height");
    } finally {
      await p.close();
    }
  }
});
