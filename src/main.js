import { windowLayout, contentLayout } from "./window-height.js";

// The shell puts its frozen bridge object into the global scope before any script runs.
const shell = window.__QUILLOW__;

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

// ---- tabs ----

let activeTab = "tunnels";

function selectTab(name) {
  activeTab = name;
  const files = name === "files";
  el.tabTunnels.setAttribute("aria-selected", String(!files));
  el.tabFiles.setAttribute("aria-selected", String(files));
  el.paneTunnels.hidden = files;
  el.paneFiles.hidden = !files;
  resizeToContent();
}

// ---- window height ----

function resizeToContent() {}

el.tabTunnels.addEventListener("click", () => selectTab("tunnels"));
el.tabFiles.addEventListener("click", () => selectTab("files"));
