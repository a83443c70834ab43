// The page's document and look as the window shows it at load, before any session.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { openPage, close, PAGE_ORIGIN } from "./harness.mjs";

let p;
before(async () => {
  p = await openPage();
  await p.settle();
});
after(async () => {
  await p?.close();
  await close();
});

// [element, the nearest listed ancestor, its own hidden attribute at load, exact text (null: not checked), attributes]
const ELEMENTS = [
  [".brand", ".container", false, "quillow"],
  [".brand > img.brand-logo", ".brand", false, "", { src: "assets/logo-white.png", alt: "" }],
  [".brand > h1", ".brand", false, "quillow"],
  ["form#auth-form", ".container", false, null],
  ["#auth-form > h2.form-title", "#auth-form", false, "Авторизация"],
  ["#auth-form > label:nth-of-type(1) > .form-label", "#auth-form", false, "Email"],
  ["#auth-form > label:nth-of-type(1) > input#email", "#auth-form", false, "", { type: "email" }],
  ["#auth-form > label:nth-of-type(2) > .form-label", "#auth-form", false, "Пароль"],
  ["#auth-form > label:nth-of-type(2) > input#password", "#auth-form", false, "", { type: "password" }],
  ["#auth-form > .row > button#auth-btn", "#auth-form", false, "Войти", { type: "submit" }],
  ["#verify-note.form-hint", "#auth-form", true, ""],
  ["#verify-actions.row", "#auth-form", true, null],
  ["#verify-actions > button#verify-resend-btn.secondary-btn", "#verify-actions", false, "Отправить письмо ещё раз"],
  ["#verify-actions > #verify-resend-status.form-hint", "#verify-actions", true, ""],
  ["#auth-error.form-error", "#auth-form", true, ""],
  [".forgot-password", "#auth-form", false, null],
  [".forgot-password > button#forgot-password-btn.link-btn", ".forgot-password", false, "Забыли пароль?"],
  [".forgot-password > .form-hint", ".forgot-password", false, "Ссылка придёт на почту и откроется в браузере."],
  ["#workspace", ".container", true, null],
  ["#account-bar.account-line", "#workspace", false, null],
  ["#account-bar > #account-email", "#account-bar", false, ""],
  ["#account-bar > button#logout-btn.link-btn", "#account-bar", false, "Выйти"],
  [".tabs", "#workspace", false, "ТуннелиФайлы0", { role: "tablist", "aria-label": "Разделы" }],
  [".tabs > button#tab-tunnels.tab", ".tabs", false, "Туннели",
    { role: "tab", "aria-selected": "true", "aria-controls": "tunnel-form" }],
  [".tabs > button#tab-files.tab", ".tabs", false, "Файлы0",
    { role: "tab", "aria-selected": "false", "aria-controls": "share-form" }],
  ["#tab-files > #tab-files-badge.badge", "#tab-files", true, "0"],
  ["#pane-tunnels.pane", "#workspace", false, null, { role: "tabpanel", "aria-labelledby": "tab-tunnels" }],
  ["#pane-tunnels > form#tunnel-form", "#pane-tunnels", false, null],
  ["#tunnel-form > #tunnel-rows", "#tunnel-form", false, ""],
  ["#tunnel-form > #empty-subdomains.form-hint", "#tunnel-form", true,
    "Поддоменов нет — зарезервируйте через ссылку «Панель управления» внизу."],
  ["#tunnel-form > button#add-row-btn.secondary-btn", "#tunnel-form", false, "+ добавить туннель"],
  ["#tunnel-form > button#refresh-subdomains-btn.link-btn", "#tunnel-form", true, "Обновить список поддоменов"],
  ["#pane-files.pane", "#workspace", true, null, { role: "tabpanel", "aria-labelledby": "tab-files" }],
  ["#pane-files > form#share-form", "#pane-files", false, null],
  ["#share-form > h2.form-title", "#share-form", false, "Поделиться файлами"],
  ["#share-form > #share-drop.drop-zone", "#share-form", false,
    "＋Перетащите файлы или папки в это окноокно можно держать рядом с Проводником"],
  ["#share-drop > .drop-plus:first-child", "#share-drop", false, "＋"],
  ["#share-drop > .form-hint:last-child", "#share-drop", false, "окно можно держать рядом с Проводником"],
  ["#share-form > .share-pickers", "#share-form", false, "выбрать файлывыбрать папку"],
  [".share-pickers > button#share-pick-files.link-btn", ".share-pickers", false, "выбрать файлы"],
  [".share-pickers > button#share-pick-folder.link-btn", ".share-pickers", false, "выбрать папку"],
  ["#share-form > label.share-toggle", "#share-form", false, "Разрешить обозреватель файлов"],
  ["label.share-toggle > input#share-browse", "label.share-toggle", false, "", { type: "checkbox" }],
  ["#share-form > #share-browse-line.share-link-line", "#share-form", true, "Скопировать"],
  ["#share-browse-line > input#share-browse-link.share-link", "#share-browse-line", false, "", { readonly: "" }],
  ["#share-browse-line > button#share-browse-copy.share-copy", "#share-browse-line", false, "Скопировать"],
  ["#share-form > .form-hint:not(#share-drop *)", "#share-form", false,
    "Файлы отдаются на том же домене, что уже подключённый туннель, по пути /files. " +
      "Ссылка публичная: любой, у кого она есть, скачает файлы, пока шаринг активен."],
  ["#share-form > .form-hint > code", "#share-form", false, "/files"],
  ["#share-form > #share-error.form-error", "#share-form", true, ""],
  ["#pane-files > #share-list.share-list", "#pane-files", false, "имятипразмерскач.Пока ничего не раздаётся"],
  ["#share-list > table.share-table", "#share-list", false, "имятипразмерскач."],
  [".share-table > thead > tr > th.col-name:nth-child(1)", ".share-table", false, "имя"],
  [".share-table > thead > tr > th.col-kind:nth-child(2)", ".share-table", false, "тип"],
  [".share-table > thead > tr > th.col-size.num:nth-child(3)", ".share-table", false, "размер"],
  [".share-table > thead > tr > th.col-downloads.num:nth-child(4)", ".share-table", false, "скач."],
  [".share-table > thead > tr > th.col-copy:nth-child(5)", ".share-table", false, ""],
  [".share-table > thead > tr > th.col-remove:nth-child(6):last-child", ".share-table", false, ""],
  [".share-table > tbody#share-rows", ".share-table", false, ""],
  ["#share-list > #share-empty.share-empty", "#share-list", false, "Пока ничего не раздаётся"],
  [".container > .bottom-links", ".container", false, "Панель управления"],
  [".bottom-links > a#dashboard-link.dashboard-link", ".bottom-links", false, "Панель управления",
    { href: "https://account.quillow.ru/" }],
];

test("every element of the document, with its parent, hidden state, text and attributes", async () => {
  const found = await p.page.evaluate((rows) => {
    const squash = (s) => s.replace(/\s*\n\s*/g, "").trim();
    return rows.map(([sel, inside, , , attrs]) => {
      const all = document.querySelectorAll(sel);
      const e = all[0];
      if (!e) return { sel, count: 0 };
      const attrValues = {};
      for (const name of Object.keys(attrs ?? {})) attrValues[name] = e.getAttribute(name);
      let hiddenAbove = false;
      for (let a = e.parentElement; a; a = a.parentElement) if (a.hidden) hiddenAbove = true;
      return {
        sel,
        count: all.length,
        inside: e.parentElement.closest(inside) !== null,
        hidden: e.hidden,
        hiddenAbove,
        rendered: e.getClientRects().length > 0,
        text: squash(e.textContent),
        attrs: attrValues,
      };
    });
  }, ELEMENTS);
  for (const [i, [sel, inside, hidden, text, attrs]] of ELEMENTS.entries()) {
    const f = found[i];
    assert.equal(f.count, 1, `${sel}: found ${f.count} times`);
    assert.ok(f.inside, `${sel} is not inside ${inside}`);
    assert.equal(f.hidden, hidden, `${sel}: hidden`);
    assert.equal(f.rendered, !hidden && !f.hiddenAbove, `${sel}: drawn`);
    if (text !== null) assert.equal(f.text, text, `${sel}: text`);
    if (attrs) assert.deepEqual(f.attrs, attrs, `${sel}: attributes`);
  }
});

test("the elements follow each other in document order", async () => {
  const ids = await p.page.evaluate(() =>
    [...document.querySelectorAll("[id]")].filter((e) => !e.closest("template")).map((e) => e.id),
  );
  assert.deepEqual(ids, [
    "auth-form", "email", "password", "auth-btn", "verify-note", "verify-actions",
    "verify-resend-btn", "verify-resend-status", "auth-error", "forgot-password-btn",
    "workspace", "account-bar", "account-email", "logout-btn", "tab-tunnels", "tab-files",
    "tab-files-badge", "pane-tunnels", "tunnel-form", "tunnel-rows", "empty-subdomains",
    "add-row-btn", "refresh-subdomains-btn", "pane-files", "share-form", "share-drop",
    "share-pick-files", "share-pick-folder", "share-browse", "share-browse-line",
    "share-browse-link", "share-browse-copy", "share-error", "share-list", "share-rows",
    "share-empty", "dashboard-link",
  ]);
  const body = await p.page.evaluate(() => [...document.body.children].map((e) => e.tagName + (e.id ? "#" + e.id : "." + e.className)));
  assert.deepEqual(body, ["MAIN.container", "TEMPLATE#row-template", "TEMPLATE#share-row-template"]);
  const container = await p.page.evaluate(() =>
    [...document.querySelector(".container").children].map((e) => e.id || e.className),
  );
  assert.deepEqual(container, ["brand", "auth-form", "workspace", "bottom-links"]);
});

test("the head: charset, style sheet, viewport, title, icon, deferred module script", async () => {
  const head = await p.page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    items: [...document.head.children].map((e) => [
      e.tagName.toLowerCase(),
      e.getAttribute("charset") ?? e.getAttribute("rel") ?? e.getAttribute("name") ?? e.getAttribute("type") ?? "",
      e.getAttribute("href") ?? e.getAttribute("content") ?? e.getAttribute("src") ?? e.textContent,
      e.hasAttribute("defer"),
    ]),
  }));
  assert.equal(head.lang, "ru");
  assert.equal(head.charset, "UTF-8");
  assert.deepEqual(head.items, [
    ["meta", "UTF-8", "", false],
    ["link", "stylesheet", "styles.css", false],
    ["meta", "viewport", "width=device-width, initial-scale=1.0", false],
    ["title", "", "quillow", false],
    ["link", "icon", "assets/logo-white.png", false],
    ["script", "module", "/main.js", true],
  ]);
});

test("the two templates", async () => {
  const t = await p.page.evaluate(() => {
    const describe = (e) => ({
      tag: e.tagName.toLowerCase(),
      cls: e.className,
      hidden: e.hidden,
      text: e.children.length ? undefined : e.textContent,
      attrs: Object.fromEntries(
        [...e.attributes].filter((a) => !["class", "hidden"].includes(a.name)).map((a) => [a.name, a.value]),
      ),
      kids: [...e.children].map(describe),
    });
    const content = (id) => [...document.getElementById(id).content.children].map(describe);
    return { row: content("row-template"), share: content("share-row-template") };
  });
  const leaf = (tag, cls, text, attrs = {}, hidden = false) => ({ tag, cls, hidden, text, attrs, kids: [] });
  const box = (tag, cls, kids, attrs = {}, hidden = false) => ({ tag, cls, hidden, text: undefined, attrs, kids });
  assert.deepEqual(t.row, [
    box("div", "tunnel-row", [
      box("div", "row", [
        leaf("select", "row-subdomain", ""),
        leaf("input", "row-port", "", { type: "number", value: "3000" }),
        leaf("button", "row-toggle connect", "Подключить", { type: "button" }),
        leaf("button", "row-remove link-btn", "×", { type: "button" }),
      ]),
      leaf("div", "row-error form-error", "", {}, true),
      leaf("a", "row-link dashboard-link", "", { target: "_blank" }, true),
    ]),
  ]);
  const cell = (cls, kids, attrs) => box("td", cls, kids, attrs);
  assert.deepEqual(t.share, [
    box("tr", "share-item", [
      leaf("td", "col-name share-file-name", ""),
      cell("col-kind", [leaf("span", "share-kind", "")]),
      leaf("td", "col-size num share-file-size", ""),
      leaf("td", "col-downloads num share-downloads", ""),
      cell("col-copy", [leaf("button", "share-copy-link link-btn", "копир.", { type: "button" })]),
      cell("col-remove", [
        leaf("button", "share-stop", "✕", { type: "button", title: "убрать из раздачи" }),
      ]),
    ]),
    box("tr", "share-item-error", [cell("", [leaf("div", "share-error form-error", "")], { colspan: "6" })], {}, true),
  ]);
});

test("the palette and the dark colour scheme", async () => {
  const v = await p.page.evaluate(() => {
    const s = getComputedStyle(document.documentElement);
    const names = ["--bg", "--card", "--border", "--text", "--dim", "--accent", "--error"];
    return {
      scheme: s.colorScheme,
      vars: Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n).trim()])),
    };
  });
  assert.equal(v.scheme, "dark");
  assert.deepEqual(v.vars, {
    "--bg": "#0f1417", "--card": "#161d21", "--border": "#2b383f", "--text": "#e7edef",
    "--dim": "#8ca0a8", "--accent": "#4fd1c5", "--error": "#e2645a",
  });
});

// Hidden elements that set a display of their own still vanish.
test("an element with the hidden attribute never shows, whatever display its class sets", async () => {
  const shown = await p.page.evaluate(() => {
    const out = {};
    for (const sel of ["#auth-form", "#verify-actions", "#share-browse-line", ".tabs", "#tunnel-form", "label"]) {
      const e = document.querySelector(sel);
      const before = e.hidden;
      e.hidden = true;
      out[sel] = getComputedStyle(e).display;
      e.hidden = before;
    }
    return out;
  });
  for (const [sel, display] of Object.entries(shown)) assert.equal(display, "none", sel);
});

test("the logo is served from the program as a 586 × 563 image", async () => {
  const size = await p.page.evaluate(() => {
    const img = document.querySelector(".brand-logo");
    return [img.naturalWidth, img.naturalHeight, img.getBoundingClientRect().height];
  });
  assert.deepEqual(size, [586, 563, 22]);
  assert.deepEqual(p.outside, [], "nothing is loaded from outside the program");
  assert.deepEqual(p.pageErrors, []);
  assert.equal(new URL(p.page.url()).origin, PAGE_ORIGIN);
});

// The lengths that the window-height control reads or relies on, and a few of the look.
const LOOK = [
  [".container", { width: "420px", paddingTop: "24px", paddingBottom: "24px", paddingLeft: "24px", rowGap: "14px", flexDirection: "column" }],
  [".brand", { marginTop: "12px", marginBottom: "24px", columnGap: "10px", justifyContent: "center", alignItems: "center" }],
  [".brand-logo", { height: "22px", flexShrink: "0" }],
  [".brand h1", { marginTop: "0px", fontSize: "18px", textTransform: "uppercase" }],
  ["#account-bar", { marginTop: "4px", fontSize: "13px", justifyContent: "space-between" }],
  ["#workspace", { rowGap: "10px", flexDirection: "column" }],
  // What does not fit scrolls, so that nothing is ever out of reach.
  [".pane", { rowGap: "10px", height: "560px", minHeight: "0px", overflowX: "hidden", overflowY: "auto" }],
  ["#tunnel-form", { flexGrow: "0", flexShrink: "0", rowGap: "12px" }],
  ["#tunnel-rows", { rowGap: "10px", paddingRight: "2px", maxHeight: "264px", overflowY: "auto" }],
  ["#share-list", { overflowY: "auto", borderTopWidth: "1px" }],
  [".share-table", { tableLayout: "fixed", borderCollapse: "collapse", fontSize: "12px" }],
  [".share-table th.col-name", { position: "sticky", top: "0px", textAlign: "left", fontSize: "10px" }],
  [".share-table th.col-size", { textAlign: "right", width: "62px" }],
  [".share-table th.col-remove", { textAlign: "right", paddingRight: "0px", width: "18px" }],
  ["#auth-form", { rowGap: "16px", paddingTop: "16px", borderTopLeftRadius: "10px", backgroundColor: "rgb(22, 29, 33)" }],
  ["#auth-btn", { backgroundColor: "rgb(79, 209, 197)", color: "rgb(8, 33, 31)", fontWeight: "600" }],
  ["#tab-tunnels", { backgroundColor: "rgb(15, 20, 23)", fontWeight: "600", top: "1px", borderTopColor: "rgb(43, 56, 63)" }],
  ["#tab-files", { backgroundColor: "rgba(0, 0, 0, 0)", fontWeight: "400", color: "rgb(140, 160, 168)", borderTopColor: "rgba(0, 0, 0, 0)" }],
  ["body", { marginTop: "0px", backgroundColor: "rgb(15, 20, 23)", color: "rgb(231, 237, 239)" }],
];

test("the lengths and colours of the look", async () => {
  const got = await p.page.evaluate((rows) => {
    const ws = document.getElementById("workspace");
    ws.hidden = false;
    const out = rows.map(([sel, want]) => {
      const s = getComputedStyle(document.querySelector(sel));
      return Object.fromEntries(Object.keys(want).map((k) => [k, s[k]]));
    });
    ws.hidden = true;
    return out;
  }, LOOK);
  for (const [i, [sel, want]] of LOOK.entries()) assert.deepEqual(got[i], want, sel);
});

test("switching tabs changes only the selection and which pane shows", async () => {
  const state = () =>
    p.page.evaluate(() => [
      document.getElementById("tab-tunnels").getAttribute("aria-selected"),
      document.getElementById("tab-files").getAttribute("aria-selected"),
      document.getElementById("pane-tunnels").hidden,
      document.getElementById("pane-files").hidden,
    ]);
  await p.page.evaluate(() => (document.getElementById("workspace").hidden = false));
  const steps = [
    ["#tab-files", ["false", "true", true, false]],
    ["#tab-files", ["false", "true", true, false]],
    ["#tab-tunnels", ["true", "false", false, true]],
    ["#tab-tunnels", ["true", "false", false, true]],
  ];
  for (const [tab, want] of steps) {
    await p.page.click(tab);
    assert.deepEqual(await state(), want, `after a click on ${tab}`);
  }
  await p.page.evaluate(() => (document.getElementById("workspace").hidden = true));
});
