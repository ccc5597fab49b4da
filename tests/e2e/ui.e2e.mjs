// The page in the real window, with the real core: a deep scan of a generated folder of
// FLAC and MP3 copies from the dropped folder to the groups, a selection rule, the close
// gate during a scan, the settings tab, the scan comparison of two scans' logs, and
// screenshots of every screen in two themes (KL_UI_SCREENS).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { App, OUT, topWindows, waitFor, xprobe } from "./harness.mjs";
import { click, drop, has, makeMusic, pinSidebar, restartPage, shot, textOf, THEMES, waitForCss } from "./page-helpers.mjs";

// A theme with fresh guidance: the notice and the tutorial show again.
const useTheme = (app, theme) =>
  restartPage(app, { kestralune_theme: theme, kestralune_tutorial_done: null, kestralune_hide_sys_requirements: null });

test("a deep scan in the real window: dropped folder, phases, groups with badges and envelopes, a rule", async () => {
  const app = new App("ui-scan");
  await app.start();
  try {
    const music = makeMusic(path.join(app.dir, "Music"));
    for (const theme of THEMES) {
      await useTheme(app, theme);
      await waitForCss(app, "#sys-requirements");
      await shot(app, theme, "01-requirements-notice");
      await click(app, "#sys-requirements .btn.primary");
      await waitForCss(app, "#tutorial-tip");
      await shot(app, theme, "02-tutorial");
      await click(app, ".tutorial-skip");
      await shot(app, theme, "03-scan-launcher");

      drop(app, music);
      await waitForCss(app, "#scan-settings");
      assert.equal(await textOf(app, ".drop-list .folder-path"), music);
      await shot(app, theme, "04-scan-settings");
      await pinSidebar(app, true);
      await shot(app, theme, "04-scan-settings-pinned");
      await pinSidebar(app, false);

      await app.exec(`window.__phases = [];
        new MutationObserver(() => {
          const t = document.querySelector("#scan-phase-label")?.textContent;
          if (t && window.__phases.at(-1) !== t) window.__phases.push(t);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
      // Each theme's scan fingerprints again (cache hits would pass the phase in a frame).
      assert.deepEqual(await app.call("clear_cache", {}), { ok: null });
      await click(app, "#launch-scan");
      await waitForCss(app, "#tutorial-results-list", 120000);
      const phases = await app.exec("return window.__phases");
      for (const p of ["INDEXING FILE SYSTEM DIRECTORIES", "EXTRACTING AUDIO FINGERPRINTS", "SCAN RUN COMPLETED"])
        assert.ok(phases.includes(p), `${p} in ${phases}`);
      assert.equal(phases.at(-1), "SCAN RUN COMPLETED");
      assert.equal(await textOf(app, "#scan-end-message"), "Scan finished! Found 2 duplicate groups.");
      assert.match(await textOf(app, "#results-summary"), /^FOUND 7 FILES \| 2 GROUPS \| RECOVERY POTENTIAL: \d+\.\d\d MB$/);

      // The five copies of the first recording with their badges, each envelope drawn.
      const readMembers = () => app.exec(`return [...document.querySelectorAll('.member[data-group="0"]')].map((m) => ({
        badges: [...m.querySelectorAll(".badge")].map((b) => b.textContent),
        path: m.querySelector(".member-path").textContent,
        lit: (() => { const c = m.querySelector("canvas"); const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
                      let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n; })(),
      }))`);
      // Envelopes are drawn over the frames after the rows appear.
      const members = await waitFor("the envelopes", async () => {
        const ms = await readMembers();
        return ms.length === 5 && ms.every((m) => m.lit > 600) && ms;
      });
      assert.equal(members[0].badges[0], "Original (Kept)");
      assert.ok(members.flatMap((m) => m.badges).includes("🖼️ ART"));
      await shot(app, theme, "05-results");
      await pinSidebar(app, true);
      await shot(app, theme, "05-results-pinned");
      await pinSidebar(app, false);

      // "Prefer lossless": the FLAC survives, the MP3s are selected.
      await click(app, '#results-rule option[value="preferLossless"]');
      await waitFor("the rule", async () => (await textOf(app, '.member[data-group="0"] .member-path'))?.endsWith(".flac"));
      const after = await app.exec(`return [...document.querySelectorAll('.member[data-group="0"]')].map((m) =>
        [m.querySelector(".member-check").checked, m.querySelector(".badge").textContent])`);
      assert.deepEqual(after[0], [false, "Original (Kept)"]);
      assert.ok(after.slice(1).every(([checked]) => checked));
      await shot(app, theme, "06-results-rule");

      // The ledger of every file the scan reported.
      await click(app, "#view-ledger");
      await waitForCss(app, "#ledger-body .ledger-row");
      assert.equal(await textOf(app, "#ledger-count"), "SHOWING 9 OF 9 INDEXED ENTRIES");
      await shot(app, theme, "08-ledger");
      await click(app, "#ledger-back");

      await click(app, "#nav-manual");
      await waitForCss(app, "#user-manual");
      await shot(app, theme, "07-user-manual");
      await click(app, "#nav-scan");

      // A folder without copies: the scan's panel stays with the core's end message.
      await click(app, "#reset-workspace");
      await click(app, '.drop-list button[title="Remove folder"]');
      drop(app, path.join(music, "Harbour Sessions"));
      await waitForCss(app, "#launch-scan:not([disabled])");
      await click(app, "#launch-scan");
      await waitFor("the end of the clean scan", async () => (await textOf(app, "#scan-end-message")) === "Scan finished! Found 0 groups." && has(app, "#launch-scan"), 120000);
      assert.equal(await textOf(app, "#scan-phase-label"), "SCAN RUN COMPLETED");
      assert.equal(await textOf(app, "#scan-count-line"), "PROCESSED: 3 / 3");
      await shot(app, theme, "17-clean-scan");
    }
    assert.equal(app.status(), null);
  } finally {
    await app.stop();
  }
});

// Many short copies of one recording: a deep scan that takes long enough to be closed.
function makeLongScan(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const wav = path.join(dir, "tone.wav");
  const mp3 = path.join(dir, "seed.mp3");
  let r = spawnSync("sox", ["-R", "-n", "-r", "22050", "-c", "1", wav, "synth", "11", "pluck", "C3", "pluck", "E3"], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  r = spawnSync("lame", ["--quiet", "-b", "64", wav, mp3], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  fs.rmSync(wav);
  for (let i = 0; i < 400; i++) fs.copyFileSync(mp3, path.join(dir, `copy ${String(i).padStart(3, "0")}.mp3`));
  return dir;
}

for (const theme of THEMES) {
  test(`${theme}: the status panel of a running scan, and closing the window during it`, async () => {
    const app = new App(`ui-close-${theme}`);
    await app.start();
    try {
      const folder = makeLongScan(path.join(app.dir, "Copies"));
      await restartPage(app, { kestralune_theme: theme, kestralune_tutorial_done: "true", kestralune_hide_sys_requirements: "true" });
      await waitForCss(app, "#drop-zone");
      drop(app, folder);
      await waitForCss(app, "#launch-scan:not([disabled])");
      await click(app, "#launch-scan");
      await waitFor("fingerprinting", async () => (await textOf(app, "#scan-phase-label")) === "EXTRACTING AUDIO FINGERPRINTS", 60000);
      await waitFor("a few files", async () => /PROCESSED: [1-9]\d* \/ 401/.test(await textOf(app, "#scan-count-line")), 60000);
      await click(app, "#scan-status-panel .status-controls .btn");
      await waitFor("the pause", async () => (await textOf(app, "#scan-status-panel .status-controls .btn")) === "Resume");
      await click(app, ".telemetry-toggle");
      assert.ok(await has(app, "#ledger-table tbody tr"), "the ledger lists fingerprinted files");
      assert.match(await textOf(app, "#titlebar-scan-status"), /^FINGERPRINTING \(\d+%\) \[\d\d:\d\d\]$/);
      await shot(app, theme, "09-scan-status");

      // The page started again during the scan finds it again: its phase, counts and pause.
      const processed = async () => Number((await textOf(app, "#scan-count-line")).match(/^PROCESSED: (\d+) \/ 401$/)?.[1]);
      const counted = await processed();
      await restartPage(app, { kestralune_theme: theme, kestralune_tutorial_done: "true", kestralune_hide_sys_requirements: "true" });
      await waitFor("the running scan", async () => (await textOf(app, "#scan-phase-label")) === "EXTRACTING AUDIO FINGERPRINTS");
      assert.ok((await processed()) >= counted, await textOf(app, "#scan-count-line"));
      assert.equal(await textOf(app, "#scan-status-panel .status-controls .btn"), "Resume");
      assert.equal(await has(app, "#launch-scan"), false);

      // A close from outside the page: the core keeps the window, the page asks.
      xprobe("close", String(app.window.id));
      await waitForCss(app, "#termination-gate");
      assert.match(await textOf(app, "#gate-processed"), /^\d+ \/ 401 files$/);
      await shot(app, theme, "10-close-gate");
      await click(app, "#termination-gate .btn:not(.danger)");
      await sleep(500);
      assert.ok(topWindows().some((w) => w.id === app.window.id), "the window stays open");
      assert.equal(app.status(), null);
      assert.equal(await has(app, "#termination-gate"), false);

      xprobe("close", String(app.window.id));
      await waitForCss(app, "#termination-gate");
      await click(app, "#termination-gate .btn.danger");
      assert.deepEqual(await app.waitExit(), { code: 0 });
    } finally {
      await app.stop();
    }
  });
}

// The test build's key input: xprobe's keys arrive as core X events, which GDK reads
// only with its core device manager.
function withCoreKeys(app) {
  fs.writeFileSync(path.join(app.dir, "env"), "export GDK_CORE_DEVICE_EVENTS=1\n");
  return app;
}
const QUIET = { kestralune_tutorial_done: "true", kestralune_hide_sys_requirements: "true" };
const dialogOf = (app, name) =>
  waitFor(`the dialog "${name}"`, () => topWindows().find((w) => w.transientFor === app.window.id && (!name || w.name === name)));
const dialogGone = (app, box, ms) => waitFor("the dialog to close", () => !topWindows().some((w) => w.id === box.id), ms);

// Picks a file in the native file chooser by typing its path into the location field.
// A busy machine can drop keys sent before the chooser is ready: then it types again.
async function chooseFile(app, title, file) {
  const chooser = await dialogOf(app, title);
  for (let attempt = 1; ; attempt++) {
    await sleep(500 * attempt);
    if (!topWindows().some((w) => w.id === chooser.id)) return;
    xprobe("keys", String(chooser.id), "ctrl+l", "ctrl+a", "BackSpace", `text:${file}`);
    await sleep(300 * attempt);
    xprobe("keys", String(chooser.id), "Return");
    try {
      return await dialogGone(app, chooser, 3000 * attempt);
    } catch (e) {
      xprobe("shot", path.join(OUT, `chooser-attempt-${attempt}.png`));
      if (attempt === 3) throw e;
    }
  }
}

const cacheRows = (app) => {
  const db = path.join(app.dir, "home/.local/share/com.kestralune.app/fingerprint_cache_v2.db");
  const r = spawnSync("sqlite3", [db, "SELECT COUNT(*) FROM AudioFiles"], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return Number(r.stdout.trim());
};

test("the settings tab: a theme picked there survives a restart", async () => {
  const first = new App("ui-settings-theme");
  await first.start();
  await restartPage(first, { ...QUIET, kestralune_theme: "default-dark" });
  await click(first, "#nav-settings");
  await waitForCss(first, "#settings-view");
  await click(first, '.theme-option[data-theme="macaw"]');
  assert.equal(await first.exec("return document.body.className"), "macaw-theme");
  xprobe("close", String(first.window.id));
  assert.deepEqual(await first.waitExit(), { code: 0 });
  await first.stop();

  const second = new App("ui-settings-theme", first);
  await second.start();
  try {
    await waitForCss(second, ".app");
    assert.equal(await second.exec("return document.body.className"), "macaw-theme");
    await click(second, "#nav-settings");
    assert.equal(await textOf(second, ".theme-option.active"), "Macaw");
  } finally {
    await second.stop();
  }
});

test("two scans' logs in the comparison, Clear Cache after No and Yes, and the screens of this tab set", async () => {
  const app = withCoreKeys(new App("ui-compare"));
  await app.start();
  try {
    const music = makeMusic(path.join(app.dir, "Music"));
    const logs = path.join(app.dir, "home/Desktop/Kestralune Scan Logs");
    const settings = {
      similarityThreshold: 20, minMatchingTokens: 10, maxDurationDifferencePct: 5, minDurationSeconds: 10, maxThreads: 2,
      includedFormats: ["mp3", "flac", "wav", "ape", "m4a", "aac", "ogg"], maxDurationSeconds: 1e9, tokenCap: 700,
      peaksPerFrame: 5, peakMinMagnitude: 0.0001, silenceThreshold: 0.001,
    };
    const scan = async () => {
      const r = await app.call("start_scan", { directories: [music], settings, quickScan: false, deepScan: true, aiScan: false });
      assert.ok(r.ok, JSON.stringify(r.err));
      return r.ok;
    };
    await scan();
    await sleep(1100); // log names carry the time to the second
    // A second copy of a recording, encoded again at a low bit rate.
    const wav = path.join(app.dir, "night.wav");
    let r = spawnSync("flac", ["-s", "-d", "-f", "-o", wav, path.join(music, "Harbour Sessions/02 Night Train.flac")], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
    r = spawnSync("lame", ["--quiet", "-b", "48", wav, path.join(music, "Copies/Night Train (48).mp3")], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
    await scan();
    const [before, after] = fs.readdirSync(logs).filter((f) => f.endsWith(".json")).sort().map((f) => path.join(logs, f));
    assert.ok(before && after, fs.readdirSync(logs).join());
    assert.ok(cacheRows(app) > 0);

    for (const theme of THEMES) {
      await restartPage(app, { ...QUIET, kestralune_theme: theme });
      await click(app, "#nav-compare");
      await waitForCss(app, "#compare-view");
      await click(app, "#log-slot-A");
      await chooseFile(app, "Select saved Kestralune scan log for Scan A", before);
      await waitForCss(app, "#log-slot-A.loaded");
      await click(app, "#log-slot-B");
      await chooseFile(app, "Select saved Kestralune scan log for Scan B", after);
      await waitForCss(app, ".diff-counters");
      assert.match(await textOf(app, "#log-slot-B"), new RegExp(`^SCAN COMPARISON LOG B Loaded${path.basename(after).replace(/\./g, "\\.")}TIMESTAMP: `));
      // The new copy joined the second recording's group: its duplicate set changed.
      const counters = await app.exec(`return Object.fromEntries([...document.querySelectorAll(".diff-counter")].map((c) =>
        [c.dataset.counter, Number(c.querySelector(".diff-counter-value").textContent)]))`);
      assert.deepEqual(counters, { Merged: 0, Split: 0, "Score Drift": 1, Unchanged: 1 });
      assert.match(await textOf(app, "#diff-scores"), /02 Night Train\.flacMembership Changed/);
      await shot(app, theme, "11-compare");
      await click(app, "#sub-tab-search");
      await waitForCss(app, ".file-card");
      await shot(app, theme, "12-compare-search");

      await click(app, "#nav-settings");
      await waitForCss(app, "#settings-view");
      await shot(app, theme, "13-settings");
      await app.exec("document.querySelector('#tab-content').scrollTop = 1e6");
      await shot(app, theme, "13-settings-tuning");
      await click(app, "#demo-update");
      await waitForCss(app, "#update-modal");
      await shot(app, theme, "14-update-modal");
      await click(app, "#deploy-upgrade");
      await waitFor("the simulation's download", async () => /DOWNLOADING PACKAGE/.test(await textOf(app, "#update-message")));
      await shot(app, theme, "15-update-progress");
      await waitForCss(app, ".update-simulated", 30000);
      await click(app, "#update-modal .btn.primary");
    }

    // Clear Cache: No (the box closed) keeps the cache, Yes empties it.
    const rows = cacheRows(app);
    await click(app, "#clear-cache");
    let box = await dialogOf(app, "Flush Fingerprint Cache");
    xprobe("close", String(box.id));
    await dialogGone(app, box);
    await sleep(300);
    assert.equal(cacheRows(app), rows);
    assert.equal(topWindows().filter((w) => w.transientFor === app.window.id).length, 0);

    await click(app, "#clear-cache");
    box = await dialogOf(app, "Flush Fingerprint Cache");
    await sleep(300);
    xprobe("keys", String(box.id), "Return");
    const done = await dialogOf(app, "Success");
    assert.equal(cacheRows(app), 0);
    xprobe("close", String(done.id));
    await dialogGone(app, done);
    assert.equal(app.status(), null);
  } finally {
    await app.stop();
  }
});
