// Window-height layouts: pure functions of measured lengths in CSS pixels.

export const SCREEN_MARGIN = 40;
export const SCREEN_FRACTION = 0.9;
export const MIN_WINDOW_HEIGHT = 240;
export const MAX_WINDOW_HEIGHT = 800;
export const PANE_FLOOR = 160;
// The height the window opens with (the manifest's).
export const OPENING_WINDOW_HEIGHT = 800;

export function maxWindowHeight(availHeight, fallback = 900) {
  const available = typeof availHeight === "number" && availHeight > 0 ? availHeight : fallback;
  const cap = Math.floor(available * SCREEN_FRACTION) - SCREEN_MARGIN;
  return Math.max(MIN_WINDOW_HEIGHT, Math.min(cap, available - SCREEN_MARGIN));
}

// Rounded up: a window a fraction of a pixel lower than its content shows a scroll bar.
function requestedWindowHeight(chrome, paneHeight) {
  return Math.ceil(chrome + paneHeight);
}

export function windowLayout({
  availHeight,
  chrome,
  maxWindow = MAX_WINDOW_HEIGHT,
  paneFloor = PANE_FLOOR,
}) {
  const ceiling = Math.min(maxWindowHeight(availHeight), maxWindow);
  const paneHeight = Math.max(paneFloor, ceiling - chrome);
  return { chrome, paneHeight, windowHeight: requestedWindowHeight(chrome, paneHeight) };
}

export function contentLayout({
  availHeight,
  chrome,
  content,
  maxWindow = MAX_WINDOW_HEIGHT,
  paneFloor = PANE_FLOOR,
}) {
  const ceiling = Math.min(maxWindowHeight(availHeight), maxWindow) - chrome;
  const wanted = content > 0 ? content : paneFloor;
  const paneHeight = Math.max(paneFloor, Math.min(wanted, ceiling));
  return { chrome, paneHeight, windowHeight: requestedWindowHeight(chrome, paneHeight) };
}

// The sign-in step has no pane to scroll: leaving the workspace gives the window
// back its opening height, as far as the screen allows.
export function signInWindowHeight({ availHeight, maxWindow = MAX_WINDOW_HEIGHT }) {
  return Math.min(OPENING_WINDOW_HEIGHT, maxWindowHeight(availHeight), maxWindow);
}
