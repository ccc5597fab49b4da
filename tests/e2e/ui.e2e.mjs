// The page in the real window, with the real core: a deep scan of a generated folder of
// FLAC and MP3 copies from the dropped folder to the groups, a selection rule, the close
// gate during a scan, and screenshots of every screen in two themes (KL_UI_SCREENS).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { App, topWindows, waitFor, xprobe } from "./harness.mjs";
import { click, drop, has, makeMusic, restartPage, shot, textOf, THEMES, waitForCss } from "./page-helpers.mjs";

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

      // "Prefer lossless": the FLAC survives, the MP3s are selected.
      await click(app, '#results-rule option[value="preferLossless"]');
      await waitFor("the rule", async () => (await textOf(app, '.member[data-group="0"] .member-path'))?.endsWith(".flac"));
      const after = await app.exec(`return [...document.querySelectorAll('.member[data-group="0"]')].map((m) =>
        [m.querySelector(".member-check").checked, m.querySelector(".badge").textContent])`);
      assert.deepEqual(after[0], [false, "Original (Kept)"]);
      assert.ok(after.slice(1).every(([checked]) => checked));
      await shot(app, theme, "06-results-rule");

      await click(app, "#nav-manual");
      await waitForCss(app, "#user-manual");
      await shot(app, theme, "07-user-manual");
      await click(app, "#nav-settings");
      await shot(app, theme, "08-placeholder-tab");
      await click(app, "#nav-scan");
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
