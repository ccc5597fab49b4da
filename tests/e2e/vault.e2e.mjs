// The whole job in the real window with the real core: scan a generated folder, play a
// member (SDL's disk driver writes what is played), open its waveform, quarantine the
// selected copies with "Auto" links, see them in the vault tab, restore one, export the
// library with the vault copies in place of their links. Screenshots in two themes.
import { test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { App, topWindows, waitFor, xprobe } from "./harness.mjs";
import { click, drop, has, makeMusic, restartPage, shot, textOf, THEMES, waitForCss } from "./page-helpers.mjs";

const sha = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");

// Closes the message box the page opened.
async function closeMessageBox(app) {
  const box = await waitFor("the message box", () => topWindows().find((w) => w.transientFor === app.window.id), 30000);
  xprobe("close", String(box.id));
  await waitFor("the box to close", () => !topWindows().some((w) => w.id === box.id));
}

function files(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...files(p));
    else out.push(p);
  }
  return out;
}

for (const theme of THEMES) {
  test(`${theme}: play, quarantine with links, the vault, restore and export in the real window`, async () => {
    const app = new App(`vault-${theme}`);
    const played = path.join(app.dir, "played.raw");
    fs.mkdirSync(app.dir, { recursive: true });
    fs.writeFileSync(path.join(app.dir, "env"), `export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='${played}'\n`);
    await app.start();
    try {
      const music = makeMusic(path.join(app.dir, "Music"));
      const vault = path.join(app.dir, "Vault");
      const before = new Map(files(music).map((f) => [f, sha(f)]));

      await restartPage(app, {
        kestralune_theme: theme, kestralune_tutorial_done: "true", kestralune_hide_sys_requirements: "true",
        kestralune_cleanup_method: "Auto", kestralune_quarantine_dir: vault, kestralune_transfer_tags: "false",
      });
      await waitForCss(app, "#drop-zone");
      drop(app, music);
      await waitForCss(app, "#launch-scan:not([disabled])");
      await click(app, "#launch-scan");
      await waitForCss(app, "#tutorial-results-list", 120000);

      // Play the first member: the bar shows, the clock runs, the output grows.
      await click(app, '.member[data-group="0"] .member-play');
      await waitForCss(app, "#player-bar");
      await waitFor("the clock", async () => (await textOf(app, "#player-position")) !== "0:00", 10000);
      const size1 = fs.existsSync(played) ? fs.statSync(played).size : 0;
      await sleep(500);
      assert.ok(fs.statSync(played).size > size1, "the sound output grows while playing");
      await click(app, "#player-waveform");
      await waitForCss(app, "#waveform-canvas", 30000);
      assert.equal(await textOf(app, "#waveform-status"), "PCM peaks");
      await shot(app, theme, "11-player-waveform");
      await click(app, "#player-close");
      await waitFor("the bar to close", async () => !(await has(app, "#player-bar")));

      // Quarantine the selected copies (the default rule keeps one of each group), through the warning.
      await click(app, "#tutorial-action-buttons");
      await waitForCss(app, "#quarantine-warning");
      await shot(app, theme, "12-quarantine-warning");
      await click(app, "#quarantine-warning-proceed");
      await closeMessageBox(app);
      await waitFor("the results to go", async () => !(await has(app, "#tutorial-results-list")), 10000);
      const records = (await app.call("get_quarantined_files", {})).ok;
      const moved = records.map((rec) => rec.originalPath);
      assert.equal(moved.length, 5, "four copies of the first recording and one of the second");
      const survivors = [...before.keys()].filter((f) => !moved.includes(f));
      for (const p of moved) {
        assert.ok(fs.existsSync(path.join(vault, p)), `${p} is in the vault`);
        const st = fs.lstatSync(p);
        const target = st.isSymbolicLink()
          ? path.resolve(path.dirname(p), fs.readlinkSync(p))
          : survivors.find((k) => fs.statSync(k).ino === st.ino);
        assert.ok(survivors.includes(target), `${p} is a link to a file that stays`);
      }

      // The vault tab lists them with their sizes.
      await click(app, "#nav-vault");
      await waitFor("the records", async () => (await app.exec("return document.querySelectorAll('.vault-row').length")) === 5);
      const rows = await app.exec(`return [...document.querySelectorAll(".vault-row")].map((r) => [r.querySelector(".vault-source").title, r.querySelector(".vault-size").textContent])`);
      for (const [orig, size] of rows) {
        const bytes = fs.statSync(path.join(vault, orig)).size;
        assert.match(size, /^\d+(\.\d+)? (KB|MB)$/, `${orig}: ${size}`);
        assert.ok(Math.abs(parseFloat(size) * (size.endsWith("MB") ? 1048576 : 1024) - bytes) < bytes * 0.01);
      }
      await shot(app, theme, "13-vault");

      // Restore one: the file is back with its bytes, its link gone.
      const back = rows[0][0];
      await click(app, `.vault-row input[aria-label="Select ${path.basename(back)}"]`);
      await shot(app, theme, "14-vault-selected");
      await click(app, "#vault-restore");
      await closeMessageBox(app);
      await waitFor("four records", async () => (await app.exec("return document.querySelectorAll('.vault-row').length")) === 4);
      assert.ok(!fs.lstatSync(back).isSymbolicLink());
      assert.equal(fs.statSync(back).nlink, 1, "a file of its own, no longer a link");
      assert.equal(sha(back), before.get(back));
      assert.equal(fs.existsSync(path.join(vault, back)), false);

      await click(app, "#vault-clean");
      await waitForCss(app, "#clean-dialog");
      await shot(app, theme, "15-clean-dialog");
      await click(app, "#clean-cancel");

      // The export dialog, then the export itself through the bridge (the folder picker is
      // the system's): every event reaches the page before the answer.
      await click(app, "#vault-export");
      await waitForCss(app, "#export-dialog");
      const first = await app.exec("return document.querySelector('.vault-row .vault-source').title");
      assert.equal(await app.exec("return document.querySelector('#export-source').value"), path.dirname(first));
      await shot(app, theme, "16-export-dialog");
      await click(app, "#export-start");
      assert.equal(await textOf(app, "#export-error"), "⚠️ ERROR: Please select an export destination.");
      await click(app, "#export-cancel");
      const target = path.join(app.dir, "Export");
      const seen = await app.execAsync(
        `const [sourceDir, targetDir, done] = arguments;
         const events = [];
         const stop = window.__KESTRALUNE__.listen("export-progress", (e) => events.push(e.payload.phase));
         window.__KESTRALUNE__.invoke("export_directory", { sourceDir, targetDir, structureMode: "full" }).then(
           (v) => { stop(); done({ v, events }); }, (e) => { stop(); done({ err: e, events }); });`,
        music, target);
      assert.equal(seen.err, undefined, seen.err);
      assert.equal(seen.events.at(-1), "complete", JSON.stringify(seen.events));
      assert.equal(seen.events[0], "scanning");
      const exported = new Map(files(target).map((f) => [path.basename(path.dirname(f)) + "/" + path.basename(f), sha(f)]));
      for (const [orig, hash] of before) {
        const key = path.basename(path.dirname(orig)) + "/" + path.basename(orig);
        assert.equal(exported.get(key), hash, `${key} is exported with its own bytes (the vault copy for a link)`);
      }
      assert.equal(app.status(), null);
    } finally {
      await app.stop();
    }
  });
}
