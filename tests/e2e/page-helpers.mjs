// Helpers of the page tests in the real window: elements through WebDriver, screenshots,
// page restarts with preferences, folders dropped on the window, the generated music folder.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { OUT, topWindows, waitFor, wd, xprobe } from "./harness.mjs";

export const SHOTS = process.env.KL_UI_SCREENS || path.join(OUT, "screens");
const MAKE_MUSIC = process.env.KL_MAKE_MUSIC || path.resolve(import.meta.dirname, "../../scripts/make-music-folder.sh");
export const THEMES = ["default-dark", "light"];
fs.mkdirSync(SHOTS, { recursive: true });

export function makeMusic(dir) {
  const r = spawnSync("bash", [MAKE_MUSIC, dir], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return dir;
}

// WebDriver on the page's elements.
async function find(app, css) {
  const el = await wd("POST", `/session/${app.id}/element`, { using: "css selector", value: css });
  return Object.values(el)[0];
}
export async function click(app, css) {
  await wd("POST", `/session/${app.id}/element/${await find(app, css)}/click`, {});
}
export const has = (app, css) => app.exec("return !!document.querySelector(arguments[0])", css);
export const textOf = (app, css) => app.exec("return document.querySelector(arguments[0])?.textContent ?? null", css);
export const waitForCss = (app, css, ms = 30000) => waitFor(css, () => has(app, css), ms);

// Once the page's fade-ins and transitions (those that end) have ended and two frames
// have been drawn.
export async function settle(app) {
  await waitFor("the page to settle", () =>
    app.exec(`return document.getAnimations().every((a) => a.playState !== "running" || a.effect.getComputedTiming().endTime === Infinity)`));
  await app.execAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))");
}

// Resizes the window (its inner size) and waits for the page to have the new size.
export async function resize(app, width, height = 650) {
  await wd("POST", `/session/${app.id}/window/rect`, { width, height });
  await waitFor(`the page at ${width} x ${height}`, () => app.exec("return innerWidth === arguments[0] && innerHeight === arguments[1]", width, height));
}

// What the X server shows of the window, at 1100 x 650 ("THEME-NAME.png") and at the
// smallest size, 950 x 650 ("THEME-NAME-950.png"); the window is left at 1100 x 650.
export async function shot(app, theme, name) {
  for (const [width, suffix] of [[1100, ""], [950, "-950"]]) {
    await resize(app, width);
    await settle(app);
    const w = topWindows().find((x) => x.id === app.window.id);
    xprobe("shot", path.join(SHOTS, `${theme}-${name}${suffix}.png`), String(w.x), String(w.y), String(w.width), String(w.height));
  }
  await resize(app, 1100);
}

// The sidebar pinned open (or not), clicked in the page.
export async function pinSidebar(app, pinned) {
  if ((await app.exec("return document.querySelector('.sidebar').classList.contains('pinned')")) !== pinned)
    await app.exec("document.querySelector('.sidebar-pin').click()");
}

// Stores preferences (null removes one) and starts the page again with them.
export async function restartPage(app, prefs) {
  await app.exec(
    `for (const [k, v] of Object.entries(arguments[0])) v === null ? localStorage.removeItem(k) : localStorage.setItem(k, v);
     window.__oldPage = true;
     location.reload();`,
    prefs,
  );
  await waitFor("the new page", () =>
    app.exec("return !window.__oldPage && document.readyState === 'complete' && !!document.querySelector('.app')"));
  const theme = prefs.kestralune_theme ?? "default-dark";
  assert.equal(await app.exec("return document.body.className"), theme === "default-dark" ? "" : `${theme}-theme`);
}

export function drop(app, folder) {
  const uri = "file://" + folder.split("/").map(encodeURIComponent).join("/");
  assert.deepEqual(JSON.parse(xprobe("drop", String(app.window.id), "300", "200", uri)), { accepted: true, finished: true });
}
