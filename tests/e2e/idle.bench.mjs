// Benchmark, not a test: the share of one processor the window uses on every screen at
// rest, and while a file plays, painted in software. Each figure is the processor time
// of the application and its web processes over 12 s in which nothing happens.
// Run: cmake --build build --target bench-idle (KL_E2E_APP names the build measured).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import os from "node:os";
import path from "node:path";
import { App, restingShare, waitFor } from "./harness.mjs";
import { click, drop, makeMusic, restartPage, settle, waitForCss } from "./page-helpers.mjs";

const REST_MS = 12000;

test("the processor time of every screen at rest", async () => {
  const app = new App("bench-idle");
  await app.start();
  const figures = [];
  const measure = async (name) => {
    await settle(app);
    const share = await restingShare(app, REST_MS);
    figures.push([name, share]);
    console.log(`${name.padEnd(28)} ${(share * 100).toFixed(1).padStart(5)} % of one processor`);
  };
  try {
    console.log(`load average ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}, ${os.cpus().length} processors`);
    const music = makeMusic(path.join(app.dir, "Music"));
    // Two copies of a 4-minute recording: one plays through every measurement.
    const wav = path.join(app.dir, "long.wav");
    for (const [cmd, args] of [
      ["sox", ["-R", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "240", "pluck", "C3", "pluck", "G3", "tremolo", "3", "60"]],
      ["flac", ["-s", "-f", "-o", path.join(music, "Long Take.flac"), wav]],
      ["flac", ["-s", "-f", "-0", "-o", path.join(music, "Long Take (copy).flac"), wav]],
    ]) {
      const r = spawnSync(cmd, args, { encoding: "utf8" });
      assert.equal(r.status, 0, `${cmd}: ${r.stderr}`);
    }
    await restartPage(app, { kestralune_tutorial_done: "true", kestralune_hide_sys_requirements: null });
    await waitForCss(app, "#sys-requirements");
    await measure("requirements notice");
    await click(app, "#sys-requirements .btn.primary");
    await waitFor("the launcher", () => app.exec("return !document.querySelector('.modal-backdrop') && !!document.querySelector('#drop-zone')"));
    await measure("launcher");
    drop(app, music);
    await waitForCss(app, "#scan-settings");
    await measure("scan settings");
    await click(app, "#launch-scan");
    await waitForCss(app, "#tutorial-results-list", 180000);
    await measure("results");
    await app.exec(`[...document.querySelectorAll(".member")].find((m) => m.querySelector(".member-path").textContent.endsWith("Long Take.flac"))
      .querySelector(".member-play").click()`);
    await waitFor("the clock to run", () => app.exec("return document.querySelector('#player-position')?.textContent !== '0:00'"), 20000);
    await measure("results, a file playing");
    assert.equal(await app.exec("return document.querySelector('#player-toggle').getAttribute('aria-label')"), "Pause", "still playing");
    await click(app, "#player-toggle");
    await waitFor("the pause", () => app.exec("return document.querySelector('#player-toggle').getAttribute('aria-label') === 'Play'"));
    await measure("results, player paused");
    await click(app, "#player-close");
    for (const [tab, css] of [["vault", "#nav-vault"], ["settings", "#nav-settings"], ["comparison", "#nav-compare"], ["manual", "#nav-manual"]]) {
      await click(app, css);
      await waitFor(tab, () => app.exec("return document.querySelector(arguments[0]).classList.contains('active')", css));
      await measure(tab);
    }
    console.log(`load average ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
  } finally {
    await app.stop();
  }
});
