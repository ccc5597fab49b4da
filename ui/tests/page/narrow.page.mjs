// Every screen in the smallest window the application allows, 950 x 650, with the
// sidebar collapsed and pinned: nothing runs off the side, is cut, wraps where it must
// not, is squashed or lies under something else; and the collapsed sidebar opens over
// the content instead of pushing it aside.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { pageTestSetup, readFixture, until } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const FIXTURE = readFixture("deep-scan.jsonl");
const ANSWER = FIXTURE.find((l) => l.cmd === "start_scan").ok;
const LOG = {
  before: fs.readFileSync(path.join(here, "../fixtures/scan-log-before.json"), "utf8"),
  after: fs.readFileSync(path.join(here, "../fixtures/scan-log-after.json"), "utf8"),
};
const MUSIC = "/tmp/kestralune-fixture/Music";
const LONG_FOLDERS = Array.from({ length: 14 }, (_, i) => `${MUSIC}/Collections/Various Artists/Disc ${String(i + 1).padStart(2, "0")}`);
const VAULT = Array.from({ length: 8 }, (_, i) => ({
  originalPath: `${MUSIC}/Copies/copy ${i}.mp3`, quarantinedPath: `/vault${MUSIC}/Copies/copy ${i}.mp3`, fileName: `copy ${i}.mp3`, fileSize: 1_500_000 * (i + 1),
}));
const SIZE = { width: 950, height: 650 };
const pages = pageTestSetup();

// What is wrong with the layout of `scope` (the page, or a dialog): a list of texts.
// The player dock and the tutorial's tip float over the page by design.
function layoutFaults(scope) {
  const root = scope ? document.querySelector(scope) : document;
  const faults = [];
  for (const el of [document.scrollingElement, document.querySelector("#tab-content"), document.querySelector(".ledger-body")]) {
    if (el && el.scrollWidth > el.clientWidth + 1) faults.push(`${el.id || el.className || el.tagName} scrolls sideways by ${el.scrollWidth - el.clientWidth} px`);
  }
  const name = (e) => `${e.tagName.toLowerCase()}${e.id ? "#" + e.id : ""}${e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\s+/).join(".") : ""} "${(e.textContent || e.value || "").trim().slice(0, 30)}"`;
  // The part of an element that its clipping ancestors and the window let show.
  const shown = (e) => {
    let r = e.getBoundingClientRect();
    let box = { l: r.left, t: r.top, r: r.right, b: r.bottom };
    // Up to the first fixed ancestor: the ones above it do not clip it.
    for (let a = e; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (a !== e && (s.overflowX !== "visible" || s.overflowY !== "visible")) {
        const c = a.getBoundingClientRect();
        box = { l: Math.max(box.l, c.left), t: Math.max(box.t, c.top), r: Math.min(box.r, c.right), b: Math.min(box.b, c.bottom) };
      }
      if (s.position === "fixed") break;
    }
    return { l: Math.max(box.l, 0), t: Math.max(box.t, 0), r: Math.min(box.r, innerWidth), b: Math.min(box.b, innerHeight), full: r };
  };
  const controls = root.querySelectorAll('button, input:not([type="checkbox"]):not([type="radio"]), select, [role="button"]');
  for (const e of controls) {
    const s = getComputedStyle(e);
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || s.visibility === "hidden" || s.pointerEvents === "none") continue;
    let opacity = 1;
    for (let a = e; a; a = a.parentElement) opacity *= Number(getComputedStyle(a).opacity);
    if (opacity === 0) continue; // faded out with the collapsed sidebar's texts
    const v = shown(e);
    if (v.b <= v.t) continue; // scrolled out of sight
    if (v.r - v.l < r.width - 1) faults.push(`${name(e)} is cut: ${Math.round(v.r - v.l)} of ${Math.round(r.width)} px wide shown`);
    // Nor does it run out of the boxes it is laid out in (a slider's own margin aside).
    for (let a = e.parentElement; a && a !== document.body && e.type !== "range"; a = a.parentElement) {
      const c = a.getBoundingClientRect();
      if (c.width > 0 && (r.left < c.left - 1 || r.right > c.right + 1)) {
        faults.push(`${name(e)} runs out of ${name(a)} by ${Math.round(Math.max(c.left - r.left, r.right - c.right))} px`);
        break;
      }
      if (getComputedStyle(a).position === "fixed") break;
    }
    // A button's text on one line (the mode and log-slot buttons have lines of their own).
    if (e.matches(".btn, .launch-button, .nav-button, .add-folder, .theme-option, .tutorial-next")) {
      // Lines: runs of its text that do not share a height.
      const spans = [];
      const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const c of range.getClientRects()) if (c.width > 0 && c.height > 0) spans.push([c.top, c.bottom]);
      }
      const lines = [];
      for (const [t, b] of spans) {
        const line = lines.find((l) => t < l[1] && b > l[0]);
        if (line) [line[0], line[1]] = [Math.min(line[0], t), Math.max(line[1], b)];
        else lines.push([t, b]);
      }
      if (lines.length > 1) faults.push(`${name(e)} wraps onto ${lines.length} lines`);
    }
    // Nothing of the page lies over it: its middle and four points a quarter in from its
    // corners (clear of rounded ones), of what shows of it.
    const inX = (v.r - v.l) / 4, inY = (v.b - v.t) / 4;
    const points = [[(v.l + v.r) / 2, (v.t + v.b) / 2], [v.l + inX, v.t + inY], [v.r - inX, v.t + inY], [v.l + inX, v.b - inY], [v.r - inX, v.b - inY]];
    for (const [x, y] of points) {
      const top = document.elementFromPoint(x, y);
      if (!top || e.contains(top) || top.closest(".player-dock, #tutorial-tip")) continue;
      if (scope && !top.closest(scope)) continue;
      faults.push(`${name(e)} lies under ${name(top)} at ${Math.round(x)},${Math.round(y)}`);
      break;
    }
  }
  for (const b of document.querySelectorAll(".sidebar .nav-button, .sidebar .add-folder")) {
    const h = b.getBoundingClientRect().height;
    if (Math.abs(h - 40) > 0.5) faults.push(`${name(b)} is ${h} px tall, not 40`);
  }
  const dock = document.querySelector(".player-dock")?.getBoundingClientRect();
  const side = document.querySelector(".sidebar")?.getBoundingClientRect();
  if (dock && side && !document.querySelector(".sidebar.overlay.expanded") && dock.left < side.right) faults.push(`the player bar lies over the sidebar`);
  return faults;
}

// Once the transitions and fade-ins that have an end have ended.
const settled = (page) =>
  until(page, () => document.getAnimations().every((a) => a.playState !== "running" || a.effect.getComputedTiming().endTime === Infinity));

async function check(page, screen, scope = null) {
  for (const pinned of [false, true]) {
    // Clicked in the page: a dialog may lie over the sidebar.
    if ((await page.$eval(".sidebar", (s) => s.classList.contains("pinned"))) !== pinned) await page.$eval(".sidebar-pin", (b) => b.click());
    await page.mouse.move(700, 400); // off the sidebar
    await settled(page);
    assert.equal(await page.$eval(".sidebar", (s) => Math.round(s.getBoundingClientRect().width)), pinned ? 320 : 60);
    const faults = await page.evaluate(layoutFaults, scope);
    assert.deepEqual(faults, [], `${screen}, sidebar ${pinned ? "pinned" : "collapsed"}`);
  }
  await page.$eval(".sidebar-pin", (b) => b.click());
  await page.mouse.move(700, 400);
}

async function open(storage = {}, setup = null, setupArg = null) {
  const page = await pages.open({
    storage: { kestralune_hide_sys_requirements: "true", kestralune_tutorial_done: "true", ...storage },
    viewport: SIZE,
    clock: false,
    setup,
    setupArg,
  });
  page.drop = (paths) => page.deliver("window-drag-drop", { paths, position: { x: 10, y: 10 } });
  return page;
}

test("950 x 650: the scan tab from the launcher through a running scan to the results, the player and the ledger", async () => {
  const page = await open({}, (vault) => {
    window.__fake.hold("start_scan");
    window.__fake.answer("play_audio_native", 300.0);
    window.__fake.answer("get_quarantined_files", vault);
  }, VAULT);
  await check(page, "the empty launcher");
  await page.drop([MUSIC]);
  await page.waitForSelector("#scan-settings");
  await check(page, "the launcher with a folder and the scan settings");
  // "Launch Scan" also ran under the settings in wider windows with the sidebar pinned.
  for (const width of [1000, 1100]) {
    await page.setViewportSize({ width, height: SIZE.height });
    await check(page, `the launcher with a folder and the scan settings at ${width} x 650`);
  }
  await page.setViewportSize(SIZE);
  await page.drop(LONG_FOLDERS);
  await page.waitForSelector("#scan-settings");
  await check(page, "the launcher with many folders and the scan settings");

  await page.click("#launch-scan");
  const events = FIXTURE.filter((l) => l.event === "scan-progress");
  await page.evaluate((evs) => evs.forEach((e) => window.__fake.emit(e.event, e.payload)), events.slice(0, 5));
  await page.click(".telemetry-toggle");
  await check(page, "a running scan");
  await page.click(".titlebar-buttons .close");
  await page.waitForSelector("#termination-gate");
  await check(page, "the close gate", "#termination-gate");
  await page.click("text=Cancel / Stay");

  await page.evaluate((a) => window.__fake.release("start_scan", { value: a }), ANSWER);
  await page.waitForSelector("#group-box-0");
  await check(page, "the results");
  await page.$eval("#tab-content", (c) => (c.scrollTop = 400));
  await check(page, "the results, scrolled");
  await page.click('.member[data-group="0"] .member-play');
  await page.waitForSelector("#player-bar");
  await check(page, "the results with the player bar");
  await page.click("#tutorial-action-buttons");
  await page.waitForSelector("#quarantine-warning");
  await check(page, "the quarantine warning", "#quarantine-warning");
  await page.click("#quarantine-warning-cancel");
  await page.click("#view-ledger");
  await page.waitForSelector("#scan-ledger");
  await check(page, "the ledger", "#scan-ledger");
  await page.click("#ledger-back");
  await page.context().close();
});

test("950 x 650: the settings, the comparison, the vault with its export dialog, the manual and the notices", async () => {
  const page = await open({}, (vault) => window.__fake.answer("get_quarantined_files", vault), VAULT);
  await page.click("#nav-settings");
  await page.waitForSelector("#settings-view");
  await check(page, "the settings");
  await page.$eval("#tab-content", (c) => (c.scrollTop = c.scrollHeight));
  await check(page, "the settings, scrolled to the end");
  await page.click("#demo-update");
  await page.waitForSelector("#update-modal");
  await check(page, "the update modal", "#update-modal");
  await page.click("#update-modal .btn:not(.primary)");
  await page.click("#show-requirements");
  await page.waitForSelector("#sys-requirements");
  await check(page, "the requirements notice", "#sys-requirements");
  await page.click("#sys-requirements .btn.primary");

  await page.click("#nav-compare");
  for (const [slot, log] of [["A", LOG.after], ["B", LOG.before]]) {
    await page.evaluate((p) => window.__fake.answer("plugin:dialog|open", p), `/home/user/Desktop/${slot}.json`);
    await page.evaluate((v) => window.__fake.answer("read_json_log", v), log);
    await page.click(`#log-slot-${slot}`);
    await page.waitForSelector(`#log-slot-${slot}.loaded`);
  }
  await page.waitForSelector("#diff-split");
  await check(page, "the comparison");
  await page.click("#sub-tab-search");
  await page.waitForSelector(".file-card");
  await check(page, "the comparison's file search");

  await page.click("#nav-vault");
  await page.waitForSelector(".vault-row");
  await page.check('input[aria-label="Select copy 0.mp3"]');
  await check(page, "the vault with a selection");
  await page.click("#vault-export");
  await page.waitForSelector("#export-dialog");
  await check(page, "the export dialog", "#export-dialog");
  await page.click("#export-cancel");

  await page.click("#nav-manual");
  await page.waitForSelector("#user-manual");
  await check(page, "the manual");
  await page.context().close();
});

test("950 x 650: the collapsed sidebar opens over the content, which stays where it was", async () => {
  const page = await open();
  await page.drop(["/music/a"]);
  await page.waitForSelector("#scan-settings");
  await page.mouse.move(700, 400);
  await settled(page);
  const where = () => page.$$eval("#tab-content, #drop-zone, #launch-scan, #scan-settings", (es) => es.map((e) => e.getBoundingClientRect().left));
  const before = await where();
  await page.mouse.move(30, 300);
  await until(page, () => Math.round(document.querySelector(".sidebar").getBoundingClientRect().width) === 320);
  assert.deepEqual(await where(), before);
  assert.ok(await page.evaluate(() => !!document.elementFromPoint(200, 300).closest(".sidebar")), "the sidebar lies over the content");
  // A tab picked there closes it again.
  await page.click("#nav-settings");
  await until(page, () => Math.round(document.querySelector(".sidebar").getBoundingClientRect().width) === 60);
  await page.context().close();
});
