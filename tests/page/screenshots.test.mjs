// Screenshots of both tabs at the window's size, for people to look at
// (build/page-screenshots/), with the layout facts a picture shows checked as numbers.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, stat } from "node:fs/promises";
import path from "node:path";
import { openSignedIn, close, root } from "./harness.mjs";

after(close);

const outDir = path.join(root, "build", "page-screenshots");

test("the tunnels tab with two rows: one with its link, one with an error", async () => {
  await mkdir(outDir, { recursive: true });
  const p = await openSignedIn({ availHeight: 1040, accountOptions: { email: "anna@example.com", subdomains: ["anna", "demo"] } });
  try {
    await p.page.click("#add-row-btn");
    await p.page.fill(".tunnel-row:nth-child(2) .row-port", "8080");
    await p.page.click(".tunnel-row:nth-child(1) .row-toggle");
    await p.page.click(".tunnel-row:nth-child(2) .row-toggle");
    await p.page.waitForSelector(".tunnel-row:nth-child(2) .row-toggle.disconnect");
    const [first, second] = (await p.calls("start_tunnel")).map((c) => c.args.id);
    await p.emit("frpc-log", { id: first, line: "[I] [proxy_manager.go:144] [web] start proxy success" });
    await p.emit("frpc-log", { id: second, line: "[E] [service.go:352] login to server error: i/o timeout" });
    await p.settle();
    const file = path.join(outDir, "tunnels.png");
    await p.page.screenshot({ path: file });
    assert.ok((await stat(file)).size > 0);
    const geometry = await p.page.evaluate(() => ({
      overflow: document.documentElement.scrollWidth > document.documentElement.clientWidth,
      toggles: [...document.querySelectorAll(".row-toggle")].map((t) => Math.round(t.getBoundingClientRect().width)),
      ports: [...document.querySelectorAll(".row-port")].map((t) => Math.round(t.getBoundingClientRect().width)),
    }));
    assert.deepEqual(geometry, { overflow: false, toggles: [112, 112], ports: [80, 80] });
  } finally {
    await p.close();
  }
});

test("the files tab with five shares, one of them with a very long name", async () => {
  await mkdir(outDir, { recursive: true });
  const long = "Годовой отчёт отдела продаж за 2025 год — окончательная редакция после всех правок и согласований.pdf";
  const items = [
    { id: "d1", name: "Фотографии с конференции", kind: "folder", downloads: 12, subdomain: "anna" },
    { id: "d2", name: "src", kind: "folder", downloads: 0, subdomain: "anna" },
    { id: "f1", name: long, kind: "file", downloads: 3, subdomain: "anna" },
    { id: "f2", name: "presentation.pptx", kind: "file", downloads: 1024, subdomain: "anna" },
    { id: "f3", name: "notes.txt", kind: "file", downloads: 0, subdomain: "anna" },
  ];
  const p = await openSignedIn({
    availHeight: 1040,
    accountOptions: { email: "anna@example.com", subdomains: ["anna", "demo"] },
    answers: {
      list_shares: {
        ok: {
          browse_enabled: true,
          browse_id: "kq3Vd0fX2bHs9LmNpQrT1w",
          subdomain: "anna",
          items,
          sizes: { d1: "1.4 ГБ", d2: "812 КБ", f1: "2.3 МБ", f2: "48.1 МБ", f3: "912 Б" },
        },
      },
    },
  });
  try {
    await p.page.click("#tab-files");
    await p.page.waitForSelector("#share-browse-line:not([hidden])");
    await p.settle();
    const file = path.join(outDir, "files.png");
    await p.page.screenshot({ path: file });
    assert.ok((await stat(file)).size > 0);
    const geometry = await p.page.evaluate(() => {
      const widths = (sel) =>
        [...document.querySelectorAll(sel)].map((c) => Math.round(c.getBoundingClientRect().width));
      const name = document.querySelectorAll(".share-file-name")[2];
      return {
        overflow: document.documentElement.scrollWidth > document.documentElement.clientWidth,
        table: Math.round(document.querySelector(".share-table").getBoundingClientRect().width),
        oneLine: Math.round(name.getBoundingClientRect().height) === Math.round(document.querySelectorAll(".share-file-name")[4].getBoundingClientRect().height),
        cut: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === "ellipsis",
        kind: widths("td.col-kind"),
        remove: widths("td.col-remove"),
        badge: document.querySelector("#tab-files-badge").textContent,
      };
    });
    assert.deepEqual(geometry, {
      overflow: false,
      table: 372,
      oneLine: true,
      cut: true,
      kind: [46, 46, 46, 46, 46],
      remove: [18, 18, 18, 18, 18],
      badge: "5",
    });
  } finally {
    await p.close();
  }
});
