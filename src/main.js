import { windowLayout, contentLayout } from "./window-height.js";

// The one address the page is configured with; the account host follows from it.
const SERVER_DOMAIN = "quillow.ru";
const COUNTER_POLL_MS = 3000;
const COPY_FEEDBACK_MS = 1500;

// The shell puts its frozen bridge object into the global scope before any script runs,
// and sends file drops on the window as these three events with {paths}.
const shell = window.__QUILLOW__;
const DRAG_ENTER = "drag-enter";
const DRAG_LEAVE = "drag-leave";
const DRAG_DROP = "drag-drop";

const $ = (selector) => document.querySelector(selector);

const el = {
  container: $(".container"),
  brand: $(".brand"),
  authForm: $("#auth-form"),
  email: $("#email"),
  password: $("#password"),
  authBtn: $("#auth-btn"),
  authError: $("#auth-error"),
  verifyNote: $("#verify-note"),
  verifyActions: $("#verify-actions"),
  verifyResendBtn: $("#verify-resend-btn"),
  verifyResendStatus: $("#verify-resend-status"),
  forgotPasswordBtn: $("#forgot-password-btn"),
  workspace: $("#workspace"),
  accountBar: $("#account-bar"),
  accountEmail: $("#account-email"),
  logoutBtn: $("#logout-btn"),
  tabs: $(".tabs"),
  tabTunnels: $("#tab-tunnels"),
  tabFiles: $("#tab-files"),
  tabFilesBadge: $("#tab-files-badge"),
  paneTunnels: $("#pane-tunnels"),
  paneFiles: $("#pane-files"),
  tunnelForm: $("#tunnel-form"),
  tunnelRows: $("#tunnel-rows"),
  emptySubdomains: $("#empty-subdomains"),
  addRowBtn: $("#add-row-btn"),
  refreshSubdomainsBtn: $("#refresh-subdomains-btn"),
  shareForm: $("#share-form"),
  shareDrop: $("#share-drop"),
  sharePickFiles: $("#share-pick-files"),
  sharePickFolder: $("#share-pick-folder"),
  shareBrowse: $("#share-browse"),
  shareBrowseLine: $("#share-browse-line"),
  shareBrowseLink: $("#share-browse-link"),
  shareBrowseCopy: $("#share-browse-copy"),
  shareError: $("#share-error"),
  shareRows: $("#share-rows"),
  shareEmpty: $("#share-empty"),
  bottomLinks: $(".bottom-links"),
  dashboardLink: $("#dashboard-link"),
  rowTemplate: $("#row-template"),
  shareRowTemplate: $("#share-row-template"),
};

const invoke = (cmd, args = {}) => shell.invoke(cmd, args);

// The page does not wait for the system browser, nor care whether it opened.
function openExternal(url) {
  try {
    Promise.resolve(shell.openUrl(url)).catch(() => {});
  } catch {
    // ignored like a rejection
  }
}

// A refused command may arrive as an Error or as a bare text.
function errorText(err) {
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && typeof err.message === "string") return err.message;
  return String(err);
}

const accountHost = (domain) => `account.${domain}`;
const subdomainNames = () =>
  (session?.subdomains ?? []).map((s) => s?.subdomain).filter((s) => typeof s === "string");

// ---- tabs ----

let activeTab = "tunnels";

function selectTab(name) {
  activeTab = name === "files" ? "files" : "tunnels";
  const files = activeTab === "files";
  el.tabTunnels.setAttribute("aria-selected", String(!files));
  el.tabFiles.setAttribute("aria-selected", String(files));
  el.paneTunnels.hidden = files;
  el.paneFiles.hidden = !files;
  resizeToContent();
}

// ---- window height ----

let windowHeightApplied = 0;
let resizeScheduled = false;

const px = (value) => {
  const n = parseFloat(value);
  return Number.isFinite(n) ? n : 0;
};

function boxHeight(e) {
  if (!e || e.hidden) return 0;
  const style = getComputedStyle(e);
  return e.getBoundingClientRect().height + px(style.marginTop) + px(style.marginBottom);
}

// Everything but the pane: counting the pane would feed the window's height back into itself.
function chromeHeight() {
  const container = el.container ? getComputedStyle(el.container) : null;
  const workspace = el.workspace ? getComputedStyle(el.workspace) : null;
  return (
    px(container?.paddingTop) +
    px(container?.paddingBottom) +
    boxHeight(el.brand) +
    boxHeight(el.accountBar) +
    boxHeight(el.tabs) +
    boxHeight(el.bottomLinks) +
    2 * px(workspace?.rowGap) +
    2 * px(container?.rowGap)
  );
}

function applyWindowHeight() {
  if (!el.workspace || el.workspace.hidden) return;
  const availHeight = window.screen ? window.screen.availHeight : undefined;
  const chrome = chromeHeight();
  const layout =
    activeTab === "files"
      ? windowLayout({ availHeight, chrome })
      : contentLayout({
          availHeight,
          chrome,
          content: el.tunnelForm ? el.tunnelForm.getBoundingClientRect().height : 0,
        });
  for (const pane of [el.paneTunnels, el.paneFiles]) {
    if (pane) pane.style.height = `${layout.paneHeight}px`;
  }
  if (layout.windowHeight !== windowHeightApplied) {
    // Stored first, so that a refused height is not tried again until the height changes.
    windowHeightApplied = layout.windowHeight;
    invoke("resize_window", { height: layout.windowHeight }).catch((err) =>
      console.error("resize_window failed", err),
    );
  }
}

// Measured at the next frame: an element that has just been shown has no height before layout.
function resizeToContent() {
  if (resizeScheduled) return;
  resizeScheduled = true;
  requestAnimationFrame(() => {
    resizeScheduled = false;
    applyWindowHeight();
  });
}

// ---- account service and sign-in ----

let session = null;
let unverifiedEmail = null;
let signInsStarted = 0;
// Of them, those that failed before saving a token: they left the saved sign-in as it was.
let signInsFailedUnsaved = 0;
let signInSaved = false;

async function apiPost(domain, path, body, bearer) {
  const headers = { "Content-Type": "application/json" };
  if (bearer) headers.Authorization = `Bearer ${bearer}`;
  let res;
  try {
    res = await fetch(`https://${accountHost(domain)}${path}`, {
      method: "POST",
      headers,
      body: JSON.stringify(body),
    });
  } catch (err) {
    // The service admits cross-origin requests by origin, so the message names ours.
    throw new Error(
      `запрос не дошёл до ${domain} (origin webview: ${location.origin}) — ${err.message}`,
    );
  }
  const text = await res.text();
  const data = text ? JSON.parse(text) : {};
  if (res.status < 200 || res.status > 299) {
    const detail = data?.detail;
    if (detail !== undefined && detail !== null && String(detail) !== "") throw new Error(String(detail));
    throw new Error(`ошибка сервера (${res.status})`);
  }
  return data;
}

async function loginWithPassword(domain, email, password) {
  const login = await apiPost(domain, "/v1/auth/login", { email, password });
  if (login?.email_verified === false) return { emailVerified: false, email };
  const created = await apiPost(domain, "/v1/tokens", { label: "GUI" }, login?.access_token);
  const authtoken = created?.token;
  await invoke("save_authtoken", { domain, authtoken });
  signInSaved = true;
  await resolveAndShowTunnels(domain, authtoken);
  return { emailVerified: true, email };
}

async function resolveAndShowTunnels(domain, authtoken) {
  const reply = await apiPost(domain, "/v1/tokens/resolve", { token: authtoken });
  showTunnelStep({ ...reply, authtoken });
}

function showTunnelStep(data) {
  session = {
    domain: SERVER_DOMAIN,
    authtoken: data.authtoken,
    subdomains: Array.isArray(data.subdomains) ? data.subdomains : [],
    planMaxTunnels: data.plan_max_tunnels,
  };
  hideVerifyNotice();
  el.authForm.hidden = true;
  el.workspace.hidden = false;
  el.accountBar.hidden = false;
  el.refreshSubdomainsBtn.hidden = false;
  setShareError("");
  selectTab("tunnels");
  el.accountEmail.textContent = data.email ?? "";
  renderTunnelRows();
  loadSharesFromBackend();
  startCounterPolling();
  resizeToContent();
}

function showAuthStep(errorMessage) {
  el.workspace.hidden = true;
  el.accountBar.hidden = true;
  el.refreshSubdomainsBtn.hidden = true;
  el.authForm.hidden = false;
  el.authBtn.disabled = false;
  el.authBtn.textContent = "Войти";
  stopCounterPolling();
  hideVerifyNotice();
  if (errorMessage) {
    el.authError.textContent = errorMessage;
    el.authError.hidden = false;
  } else {
    el.authError.hidden = true;
  }
  resizeToContent();
}

function showVerifyNotice(email) {
  unverifiedEmail = email;
  el.verifyNote.textContent = `Почта не подтверждена — мы отправили ссылку на ${email}. Проверьте входящие.`;
  el.verifyNote.hidden = false;
  el.verifyActions.hidden = false;
  el.verifyResendStatus.hidden = true;
  el.verifyResendStatus.textContent = "";
  resizeToContent();
}

function hideVerifyNotice() {
  unverifiedEmail = null;
  el.verifyNote.hidden = true;
  el.verifyActions.hidden = true;
  el.verifyResendStatus.hidden = true;
  el.verifyResendStatus.textContent = "";
}

async function restoreSession() {
  let saved;
  try {
    saved = await invoke("load_authtoken");
  } catch {
    return;
  }
  if (saved === null || saved === undefined) {
    resizeToContent();
    return;
  }
  // The saved domain is not read: the token belongs to this page's own server domain.
  const started = signInsStarted;
  const failed = signInsFailedUnsaved;
  // The form stays usable meanwhile. A sign-in begun since then is the user's newer choice,
  // unless it failed before saving a token: then the saved one is still what is on disk.
  const superseded = () => signInsStarted - started !== signInsFailedUnsaved - failed;
  let reply;
  try {
    reply = await apiPost(SERVER_DOMAIN, "/v1/tokens/resolve", { token: saved.authtoken });
  } catch {
    if (superseded()) return;
    try {
      await invoke("clear_authtoken");
    } catch {
      return;
    }
    if (superseded()) return;
    showAuthStep("Сохранённая сессия больше не действительна — войдите заново.");
    return;
  }
  // Opening the old account now would drop the rows and token of the newer sign-in.
  if (signInsStarted !== started) return;
  showTunnelStep({ ...reply, authtoken: saved.authtoken });
}

async function refreshSubdomains() {
  const current = session;
  if (!current) return;
  const reply = await apiPost(current.domain, "/v1/tokens/resolve", { token: current.authtoken });
  if (session !== current) return;
  current.subdomains = Array.isArray(reply.subdomains) ? reply.subdomains : [];
  current.planMaxTunnels = reply.plan_max_tunnels;
  if (rows.size === 0) {
    renderTunnelRows();
  } else {
    refreshRowOptions();
    refreshAddButton();
  }
  resizeToContent();
}

// Starts still pending when a sign-out begins would finish after it and leave a tunnel
// running or a share public for the next account, so the sign-out waits for them.
const pendingStarts = new Set();
// A start that begins once a sign-out runs would come after its stops and removals alike.
let signOutsRunning = 0;

function trackStart(promise) {
  pendingStarts.add(promise);
  const done = () => pendingStarts.delete(promise);
  promise.then(done, done);
  return promise;
}

async function signOut() {
  const current = session;
  if (!current) return;
  signOutsRunning += 1;
  try {
    await signOutSteps(current);
  } finally {
    signOutsRunning -= 1;
  }
}

async function signOutSteps(current) {
  while (pendingStarts.size) await Promise.allSettled([...pendingStarts]);
  for (const id of [...rows.keys()]) {
    if (rows.get(id)?.running) await stopRow(id);
  }
  const ids = [...shares.keys()];
  try {
    const listing = await invoke("list_shares");
    for (const item of Array.isArray(listing?.items) ? listing.items : []) {
      if (!ids.includes(item.id)) ids.push(item.id);
    }
  } catch (err) {
    console.error("list_shares failed", err);
  }
  for (const id of ids) await removeShare(id);
  try {
    await invoke("set_file_browser", { enabled: false });
  } catch (err) {
    console.error("set_file_browser failed", err);
  }
  el.shareBrowse.checked = false;
  refreshShareChrome();
  try {
    await apiPost(current.domain, "/v1/tokens/revoke-self", { token: current.authtoken });
  } catch (err) {
    console.error("revoke-self failed", err);
  }
  try {
    await invoke("clear_authtoken");
  } catch {
    return;
  }
  session = null;
  el.email.value = "";
  el.password.value = "";
  showAuthStep();
  el.email.focus();
}

// ---- tunnel rows ----

const rows = new Map();

const rowParts = (row) => ({
  select: row.el.querySelector(".row-subdomain"),
  port: row.el.querySelector(".row-port"),
  toggle: row.el.querySelector(".row-toggle"),
  remove: row.el.querySelector(".row-remove"),
  error: row.el.querySelector(".row-error"),
  link: row.el.querySelector(".row-link"),
});

function renderTunnelRows() {
  el.tunnelRows.replaceChildren();
  rows.clear();
  const any = subdomainNames().length > 0;
  el.emptySubdomains.hidden = any;
  el.addRowBtn.hidden = !any;
  if (any) addRow();
}

function addRow() {
  const id = crypto.randomUUID();
  const rowEl = el.rowTemplate.content.querySelector(".tunnel-row").cloneNode(true);
  el.tunnelRows.append(rowEl);
  const row = { el: rowEl, running: false, subdomain: null, stopping: false, starts: 0, exitedWhileStarting: false };
  rows.set(id, row);
  const parts = rowParts(row);
  parts.port.value = String(3000 + rows.size - 1);
  parts.select.addEventListener("change", () => {
    row.subdomain = parts.select.value || null;
    refreshRowOptions();
    refreshAddButton();
  });
  parts.toggle.addEventListener("click", () => {
    if (row.running) stopRow(id);
    else trackStart(startRow(id));
  });
  parts.remove.addEventListener("click", () => removeRow(id));
  refreshRowOptions();
  applyRemoveRule();
  refreshAddButton();
  resizeToContent();
}

function removeRow(id) {
  const row = rows.get(id);
  if (!row) return;
  row.el.remove();
  rows.delete(id);
  refreshRowOptions();
  applyRemoveRule();
  refreshAddButton();
  resizeToContent();
}

// A row that is running or still stopping keeps its tunnel, so it cannot be dropped.
function applyRemoveRule() {
  for (const row of rows.values()) {
    rowParts(row).remove.hidden = row.running || row.stopping || rows.size === 1;
  }
}

function usedSubdomains(exceptId) {
  const used = new Set();
  for (const [id, row] of rows) {
    if (id !== exceptId && row.subdomain) used.add(row.subdomain);
  }
  return used;
}

function usedSubdomainsByRunningRows() {
  const used = new Set();
  for (const row of rows.values()) {
    if (row.running && row.subdomain) used.add(row.subdomain);
  }
  return used;
}

// A row's options leave out what the other rows have chosen. One pass lets a row that
// comes later change its choice after the earlier rows were offered theirs, and those
// stale offers would let two rows pick the same sub-domain; the second pass only
// rebuilds the offers around the settled choices.
function refreshRowOptions() {
  offerSubdomains();
  offerSubdomains();
}

function offerSubdomains() {
  const all = subdomainNames();
  for (const [id, row] of rows) {
    const used = usedSubdomains(id);
    const { select } = rowParts(row);
    const current = select.value;
    const offered = all.filter((s) => !used.has(s) || s === current);
    // A tunnel that runs keeps its sub-domain even when the account no longer lists it.
    if ((row.running || row.stopping) && current && !offered.includes(current)) offered.unshift(current);
    select.replaceChildren(
      ...offered.map((s) => {
        const option = document.createElement("option");
        option.value = s;
        option.textContent = s;
        return option;
      }),
    );
    if (current && offered.includes(current)) select.value = current;
    else select.selectedIndex = offered.length ? 0 : -1;
    row.subdomain = select.value || null;
  }
}

function refreshAddButton() {
  const limitReached = rows.size >= session?.planMaxTunnels;
  const all = subdomainNames();
  const taken = [...usedSubdomains(null)].filter((s) => all.includes(s)).length;
  const noneLeft = all.length - taken <= 0;
  el.addRowBtn.hidden = limitReached || noneLeft;
}

async function startRow(id) {
  const row = rows.get(id);
  if (!row || !session || signOutsRunning) return;
  setRowError(id, "");
  const { select, port } = rowParts(row);
  const subdomain = select.value;
  if (!subdomain) {
    setRowError(id, "нет доступного поддомена для этой строки");
    return;
  }
  row.starts += 1;
  if (row.starts === 1) row.exitedWhileStarting = false;
  try {
    await invoke("start_tunnel", {
      id,
      domain: session.domain,
      authtoken: session.authtoken,
      subdomain,
      localPort: Number(port.value),
    });
    // A client that ended before this answer came has already reported its exit.
    if (!row.exitedWhileStarting) setRowRunning(id, true);
  } catch (err) {
    setRowError(id, errorText(err));
  } finally {
    row.starts -= 1;
  }
}

async function stopRow(id) {
  try {
    await invoke("stop_tunnel", { id });
  } catch (err) {
    setRowError(id, errorText(err));
    return;
  }
  // The stopped client's exit is still on its way; until it comes, a new start of this
  // row would be taken for that old run.
  if (rows.get(id)?.running) setRowStopping(id);
}

function showRowState(row, { running, stopping }) {
  row.running = running;
  row.stopping = stopping;
  const parts = rowParts(row);
  const busy = running || stopping;
  parts.select.disabled = busy;
  parts.port.disabled = busy;
  parts.toggle.disabled = stopping;
  parts.toggle.textContent = busy ? "Отключить" : "Подключить";
  parts.toggle.classList.toggle("disconnect", busy);
  parts.toggle.classList.toggle("connect", !busy);
  applyRemoveRule();
  if (!running) parts.link.hidden = true;
  refreshRowOptions();
  refreshAddButton();
  // The hidden link changes the card's height, which the window follows on this tab.
  resizeToContent();
}

function setRowRunning(id, running) {
  const row = rows.get(id);
  if (row) showRowState(row, { running, stopping: false });
}

function setRowStopping(id) {
  const row = rows.get(id);
  if (row) showRowState(row, { running: false, stopping: true });
}

function setRowError(id, message) {
  const row = rows.get(id);
  if (!row) return;
  const { error } = rowParts(row);
  error.textContent = message;
  error.hidden = !message;
  // A line shown or hidden changes the card's height; unmeasured, the pane would cut the card off.
  resizeToContent();
}

const ERROR_WORD = /(?<![A-Za-z0-9_])error(?![A-Za-z0-9_])/i;

function onFrpcLog({ id, line } = {}) {
  const row = rows.get(id);
  if (!row) return;
  const text = typeof line === "string" ? line : String(line ?? "");
  if (text.includes("start proxy success")) {
    setRowError(id, "");
    const { link } = rowParts(row);
    const url = `https://${row.subdomain}.${session?.domain ?? SERVER_DOMAIN}`;
    link.href = url;
    link.textContent = url;
    link.hidden = false;
    resizeToContent();
    return;
  }
  if (text.includes("login to server error") || text.includes("[E]") || ERROR_WORD.test(text)) {
    setRowError(id, text.trim());
  }
}

function onFrpcExit({ id, code } = {}) {
  const row = rows.get(id);
  if (!row) return;
  if (row.starts > 0) row.exitedWhileStarting = true;
  setRowRunning(id, false);
  if (typeof code === "number" && code !== 0) {
    setRowError(id, `процесс завершился с кодом ${code}`);
  }
}

// ---- share table ----

const shares = new Map();
let shareDomain = null;
let shareBrowseId = null;
let counterTimer = null;
const copyTimers = new WeakMap();

function shareSubdomain() {
  const candidates = subdomainNames();
  if (!candidates.length) return null;
  const carrying = new Set([...shares.values()].map((s) => s.subdomain));
  const withShares = candidates.find((c) => carrying.has(c));
  if (withShares) return withShares;
  const running = usedSubdomainsByRunningRows();
  return candidates.find((c) => running.has(c)) ?? candidates[0];
}

async function startShare(paths) {
  if (!session || signOutsRunning || !Array.isArray(paths) || paths.length === 0) return;
  setShareError("");
  const subdomain = shareSubdomain();
  if (!subdomain) {
    setShareError("нет ни одного зарезервированного поддомена — зарезервируйте его в панели управления");
    return;
  }
  try {
    await invoke("start_share", {
      paths,
      subdomain,
      domain: session.domain,
      authtoken: session.authtoken,
    });
  } catch (err) {
    setShareError(errorText(err));
    return;
  }
  await loadSharesFromBackend();
}

async function pickAndShare(cmd) {
  let paths;
  try {
    paths = await invoke(cmd);
  } catch (err) {
    setShareError(errorText(err));
    return;
  }
  await trackStart(startShare(paths));
}

function onDrop(payload) {
  el.shareDrop.classList.remove("active");
  if (activeTab !== "files" || !session) return;
  const paths = Array.isArray(payload?.paths) ? payload.paths : [];
  if (paths.length) trackStart(startShare(paths));
}

async function loadSharesFromBackend() {
  if (!session) return;
  let listing;
  try {
    listing = await invoke("list_shares");
  } catch (err) {
    console.error("list_shares failed", err);
    return;
  }
  if (!session) return;
  el.shareBrowse.checked = Boolean(listing?.browse_enabled);
  shareDomain = listing?.subdomain ?? null;
  shareBrowseId = listing?.browse_id ?? null;
  const sizes = listing?.sizes ?? {};
  const items = Array.isArray(listing?.items) ? listing.items : [];
  const listed = new Set();
  for (const info of items) {
    listed.add(info.id);
    const sizeText = Object.hasOwn(sizes, info.id) ? String(sizes[info.id]) : "";
    const kept = shares.get(info.id);
    if (kept) {
      kept.el.querySelector(".share-downloads").textContent = String(info.downloads);
      kept.el.querySelector(".share-file-size").textContent = sizeText;
    } else {
      renderShareRow(info, sizeText);
    }
  }
  for (const [id, row] of shares) {
    if (listed.has(id)) continue;
    row.el.remove();
    row.errorEl.remove();
    shares.delete(id);
  }
  refreshShareChrome();
  resizeToContent();
}

function itemUrl(info) {
  return `https://${info.subdomain}.${session?.domain ?? SERVER_DOMAIN}/files?id=${info.id}`;
}

function renderShareRow(info, sizeText) {
  const content = el.shareRowTemplate.content;
  const item = content.querySelector(".share-item").cloneNode(true);
  const errorEl = content.querySelector(".share-item-error").cloneNode(true);
  const name = item.querySelector(".share-file-name");
  name.textContent = String(info.name ?? "");
  name.title = String(info.name ?? "");
  item.querySelector(".share-kind").textContent = info.kind === "folder" ? "папка" : "файл";
  item.querySelector(".share-file-size").textContent = sizeText ?? "";
  item.querySelector(".share-downloads").textContent = String(info.downloads);
  const url = itemUrl(info);
  const copy = item.querySelector(".share-copy-link");
  copy.addEventListener("click", () => copyLink(copy, url, errorEl));
  item.querySelector(".share-stop").addEventListener("click", () => removeShare(info.id));
  el.shareRows.append(item, errorEl);
  shares.set(info.id, { el: item, errorEl, subdomain: info.subdomain });
  refreshShareBadge();
}

function refreshShareChrome() {
  const first = shares.values().next().value;
  if (first) shareDomain = first.subdomain;
  refreshShareBadge();
  const any = shares.size > 0;
  el.shareEmpty.hidden = any;
  el.shareBrowse.disabled = !any;
  const show = any && el.shareBrowse.checked && Boolean(shareDomain) && Boolean(shareBrowseId);
  el.shareBrowseLine.hidden = !show;
  if (show) {
    el.shareBrowseLink.value = `https://${shareDomain}.${session?.domain ?? SERVER_DOMAIN}/files?id=${shareBrowseId}`;
  }
}

function refreshShareBadge() {
  el.tabFilesBadge.textContent = String(shares.size);
  el.tabFilesBadge.hidden = shares.size === 0;
}

async function removeShare(id) {
  const row = shares.get(id);
  try {
    await invoke("remove_share", { id });
  } catch (err) {
    console.error("remove_share failed", err);
  }
  if (row) {
    row.el.remove();
    row.errorEl.remove();
    if (shares.get(id) === row) shares.delete(id);
  }
  refreshShareChrome();
  resizeToContent();
}

async function copyWithFeedback(button, text, label, onError) {
  try {
    await invoke("copy_text", { text });
  } catch (err) {
    onError(errorText(err));
    return;
  }
  button.textContent = "Скопировано";
  clearTimeout(copyTimers.get(button));
  copyTimers.set(
    button,
    setTimeout(() => {
      button.textContent = label;
    }, COPY_FEEDBACK_MS),
  );
}

function copyLink(button, text, scopeEl) {
  return copyWithFeedback(button, text, "копир.", (message) => setShareRowError(scopeEl, message));
}

function setShareError(message) {
  el.shareError.textContent = message;
  el.shareError.hidden = !message;
}

function setShareRowError(errorRow, message) {
  errorRow.querySelector(".share-error").textContent = message;
  errorRow.hidden = !message;
}

function onShareStatus({ subdomain, ok, message } = {}) {
  for (const row of shares.values()) {
    if (row.subdomain !== subdomain) continue;
    if (ok === true) row.errorEl.hidden = true;
    else setShareRowError(row.errorEl, String(message ?? ""));
  }
  resizeToContent();
}

function startCounterPolling() {
  if (counterTimer !== null) return;
  counterTimer = setInterval(refreshShareCounters, COUNTER_POLL_MS);
}

function stopCounterPolling() {
  if (counterTimer === null) return;
  clearInterval(counterTimer);
  counterTimer = null;
}

// Downloads raise the counts in the backend without an event, so the page asks.
async function refreshShareCounters() {
  if (!session || shares.size === 0 || document.hidden) return;
  let counts;
  try {
    counts = await invoke("share_counters");
  } catch (err) {
    console.error("share_counters failed", err);
    return;
  }
  if (!counts || typeof counts !== "object") return;
  for (const [id, row] of shares) {
    if (!Object.hasOwn(counts, id)) continue;
    const cell = row.el.querySelector(".share-downloads");
    const text = String(counts[id]);
    if (cell.textContent !== text) cell.textContent = text;
  }
}

// ---- wiring ----

const accountRoot = `https://${accountHost(SERVER_DOMAIN)}/`;

el.tabTunnels.addEventListener("click", () => selectTab("tunnels"));
el.tabFiles.addEventListener("click", () => selectTab("files"));

el.authForm.addEventListener("submit", async (event) => {
  event.preventDefault();
  signInsStarted += 1;
  signInSaved = false;
  el.authError.hidden = true;
  el.authBtn.disabled = true;
  el.authBtn.textContent = "Вход...";
  try {
    const result = await loginWithPassword(SERVER_DOMAIN, el.email.value, el.password.value);
    el.password.value = "";
    if (!result.emailVerified) {
      showAuthStep();
      showVerifyNotice(result.email);
    }
  } catch (err) {
    if (!signInSaved) signInsFailedUnsaved += 1;
    showAuthStep(errorText(err));
  }
});

// Neither card has a submit button, yet Enter in a lone field would submit it and reload the page.
el.tunnelForm.addEventListener("submit", (event) => event.preventDefault());
el.shareForm.addEventListener("submit", (event) => event.preventDefault());

el.verifyResendBtn.addEventListener("click", async () => {
  if (!unverifiedEmail) return;
  el.verifyResendBtn.disabled = true;
  const status = el.verifyResendStatus;
  try {
    await apiPost(SERVER_DOMAIN, "/v1/auth/resend", { email: unverifiedEmail });
    status.className = "form-hint";
    status.textContent = "Письмо отправлено — проверьте входящие.";
  } catch (err) {
    status.className = "form-error";
    status.textContent = errorText(err);
  }
  status.hidden = false;
  el.verifyResendBtn.disabled = false;
  resizeToContent();
});

el.forgotPasswordBtn.addEventListener("click", () => {
  const email = el.email.value.trim();
  const fragment = email ? `#reset-request=${encodeURIComponent(email)}` : "#reset-request";
  openExternal(accountRoot + fragment);
});

el.dashboardLink.href = accountRoot;
el.dashboardLink.addEventListener("click", (event) => {
  event.preventDefault();
  openExternal(el.dashboardLink.getAttribute("href"));
});

el.logoutBtn.addEventListener("click", () => signOut());

el.refreshSubdomainsBtn.addEventListener("click", () => {
  refreshSubdomains().catch((err) => console.error("refresh subdomains failed", err));
});

el.addRowBtn.addEventListener("click", () => addRow());

el.tunnelRows.addEventListener("click", (event) => {
  const link = event.target.closest(".row-link");
  if (!link) return;
  event.preventDefault();
  openExternal(link.getAttribute("href"));
});

el.sharePickFiles.addEventListener("click", () => pickAndShare("pick_shared_files"));
el.sharePickFolder.addEventListener("click", () => pickAndShare("pick_shared_folder"));

el.shareBrowse.addEventListener("change", async () => {
  const enabled = el.shareBrowse.checked;
  try {
    await invoke("set_file_browser", { enabled });
  } catch (err) {
    el.shareBrowse.checked = !enabled;
    setShareError(errorText(err));
  }
  await loadSharesFromBackend();
  resizeToContent();
});

el.shareBrowseCopy.addEventListener("click", () =>
  copyWithFeedback(el.shareBrowseCopy, el.shareBrowseLink.value, "Скопировать", setShareError),
);

window.addEventListener("focus", () => refreshShareCounters());
document.addEventListener("visibilitychange", () => {
  if (!document.hidden) refreshShareCounters();
});

async function subscribe() {
  const on = async (name, handler) => shell.listen(name, (event) => handler(event?.payload));
  await Promise.allSettled([
    on("frpc-log", onFrpcLog),
    on("frpc-exit", onFrpcExit),
    on("share-status", onShareStatus),
    on(DRAG_ENTER, () => {
      if (activeTab === "files") el.shareDrop.classList.add("active");
    }),
    on(DRAG_LEAVE, () => el.shareDrop.classList.remove("active")),
    on(DRAG_DROP, onDrop),
  ]);
}

subscribe().then(restoreSession);
