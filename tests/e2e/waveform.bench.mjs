// Benchmark, not a test: the waveform of a 5-minute file in the real window. From the
// click on the waveform button: when the overview shows (the display peaks and the
// coarsest level), when the whole pyramid is in, and the longest page frame meanwhile.
// Run: cmake --build build --target bench-waveform
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { App, waitFor } from "./harness.mjs";
import { drop, restartPage, waitForCss } from "./page-helpers.mjs";

const run = (cmd, args) => {
  const r = spawnSync(cmd, args, { encoding: "utf8" });
  assert.equal(r.status, 0, `${cmd}: ${r.stderr}`);
};

test("waveform of a 5-minute file: overview time and page frames", async () => {
  const app = new App("bench-waveform");
  fs.mkdirSync(app.dir, { recursive: true });
  fs.writeFileSync(path.join(app.dir, "env"), "export SDL_AUDIODRIVER=dummy\n");
  const music = path.join(app.dir, "Music");
  fs.mkdirSync(music, { recursive: true });
  const wav = path.join(app.dir, "five.wav");
  run("sox", ["-R", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "300", "pluck", "C3", "pluck", "G3", "tremolo", "3", "60"]);
  run("flac", ["-s", "-f", "-8", "-o", path.join(music, "five.flac"), wav]);
  run("flac", ["-s", "-f", "-0", "-o", path.join(music, "five (copy).flac"), wav]);
  await app.start();
  try {
    await restartPage(app, { kestralune_tutorial_done: "true", kestralune_hide_sys_requirements: "true" });
    await waitForCss(app, "#drop-zone");
    drop(app, music);
    await waitFor("launch", () => app.exec("return !!document.querySelector('#launch-scan:not([disabled])')"));
    await app.exec("document.querySelector('#launch-scan').click()");
    await waitFor("results", () => app.exec("return !!document.querySelector('.member-play')"), 180000);
    await app.exec("document.querySelector('.member-play').click()");
    await waitFor("the player", () => app.exec("return document.querySelector('#player-position')?.textContent !== '0:00'"), 20000);

    const rounds = Number(process.env.KL_BENCH_ROUNDS || 3);
    for (let round = 1; round <= rounds; round++) {
      const r = await app.execAsync(`const done = arguments[0];
        let last = performance.now(), worst = 0, frames = 0, overview = null, worstBefore = 0, worstAfter = 0;
        const gaps = [];
        const t0 = performance.now();
        const tick = () => {
          const t = performance.now();
          const gap = t - last;
          last = t;
          gaps.push(gap); worst = Math.max(worst, gap); frames++;
          if (overview === null) worstBefore = worst;
          else worstAfter = Math.max(worstAfter, gap);
          const panel = document.querySelector("#waveform-panel");
          if (overview === null && document.querySelector("#waveform-overview")) overview = t - t0;
          if (panel && Number(panel.dataset.levels) > 1) {
            gaps.sort((a, b) => b - a);
            done({ overview, whole: t - t0, worst, worstBefore, worstAfter, frames, slowest: gaps.slice(0, 5).map(Math.round),
                   position: document.querySelector("#player-position").textContent });
          } else if (t - t0 > 30000) done({ timeout: true, overview });
          else requestAnimationFrame(tick);
        };
        document.querySelector("#player-waveform").click();
        requestAnimationFrame(tick);`);
      console.log(`round ${round}: overview ${Math.round(r.overview)} ms after the click, whole pyramid ${Math.round(r.whole)} ms, ` +
        `longest frame ${Math.round(r.worst)} ms over ${r.frames} frames (${Math.round(r.worstBefore)} ms before the overview, ` +
        `${Math.round(r.worstAfter)} ms after it; slowest ${r.slowest}), clock at ${r.position}`);
      await app.exec("document.querySelector('#player-waveform').click()");
      await waitFor("the panel to close", () => app.exec("return !document.querySelector('#waveform-panel')"));
    }
    // The idle page, for comparison.
    const idle = await app.execAsync(`const done = arguments[0]; let last = performance.now(), worst = 0, n = 0;
      const tick = () => { const t = performance.now(); worst = Math.max(worst, t - last); last = t; if (++n < 120) requestAnimationFrame(tick); else done(worst); };
      requestAnimationFrame(tick);`);
    console.log(`idle page with the player bar: longest frame ${Math.round(idle)} ms over 120 frames`);
  } finally {
    await app.stop();
  }
});
