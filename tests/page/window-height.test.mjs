// The window-height layouts, with the worked example of a 1040-pixel work area.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as wh from "../../src/window-height.js";

const CHROME = 228.5; // 48 padding + 132.5 boxes + 20 + 28 gaps

test("the exported constants", () => {
  assert.deepEqual(
    [wh.SCREEN_MARGIN, wh.SCREEN_FRACTION, wh.MIN_WINDOW_HEIGHT, wh.MAX_WINDOW_HEIGHT, wh.PANE_FLOOR],
    [40, 0.9, 240, 800, 160],
  );
  assert.equal(wh.requestedWindowHeight, undefined, "the rounding helper stays private");
});

test("the window ceiling", () => {
  const cases = [
    [1040, undefined, 896],
    [600, undefined, 500],
    [300, undefined, 240],
    [100, undefined, 240],
    [undefined, undefined, 770],
    [0, undefined, 770],
    [-5, undefined, 770],
    [NaN, undefined, 770],
    ["1040", undefined, 770],
    [null, 500, 410],
    [1041, undefined, 896], // floor(936.9) - 40 = 896
  ];
  for (const [avail, fallback, want] of cases) {
    const got = fallback === undefined ? wh.maxWindowHeight(avail) : wh.maxWindowHeight(avail, fallback);
    assert.equal(got, want, `maxWindowHeight(${avail}, ${fallback})`);
  }
});

test("the two layouts", () => {
  // [layout, arguments, paneHeight, windowHeight]
  const cases = [
    ["window", { availHeight: 1040, chrome: CHROME }, 571.5, 800],
    ["content", { availHeight: 1040, chrome: CHROME, content: 181.25 }, 181.25, 410],
    ["content", { availHeight: 600, chrome: CHROME, content: 400 }, 271.5, 500],
    ["window", { availHeight: 600, chrome: CHROME }, 271.5, 500],
    ["window", { availHeight: 300, chrome: CHROME }, 160, 389],
    ["content", { availHeight: 300, chrome: CHROME, content: 181.25 }, 160, 389],
    ["window", { chrome: CHROME }, 541.5, 770],
    ["content", { availHeight: 1040, chrome: CHROME, content: 0 }, 160, 389],
    ["content", { availHeight: 1040, chrome: CHROME, content: -3 }, 160, 389],
    ["content", { availHeight: 1040, chrome: CHROME, content: 100 }, 160, 389],
    ["content", { availHeight: 1040, chrome: CHROME, content: 900 }, 571.5, 800],
    ["window", { availHeight: 1040, chrome: CHROME, maxWindow: 600 }, 371.5, 600],
    ["window", { availHeight: 1040, chrome: CHROME, paneFloor: 700 }, 700, 929],
    ["content", { availHeight: 1040, chrome: CHROME, content: 50, paneFloor: 40 }, 50, 279],
    ["content", { availHeight: 1040, chrome: 100.1, content: 200 }, 200, 301],
  ];
  for (const [kind, args, pane, win] of cases) {
    const got = (kind === "window" ? wh.windowLayout : wh.contentLayout)(args);
    assert.deepEqual(got, { chrome: args.chrome, paneHeight: pane, windowHeight: win }, `${kind}Layout(${JSON.stringify(args)})`);
    assert.deepEqual(Object.keys(got), ["chrome", "paneHeight", "windowHeight"]);
  }
});
