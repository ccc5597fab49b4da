// The comparison tab with two real scan logs, written by kl-invoke scans of the fixture
// folder (scripts/record-scan-logs.sh): between them two edits of a recording joined its
// group, one copy was encoded again and a third recording gained a copy.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { exists, pageTestSetup, text, until } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const LOG = {
  before: fs.readFileSync(path.join(here, "../fixtures/scan-log-before.json"), "utf8"),
  after: fs.readFileSync(path.join(here, "../fixtures/scan-log-after.json"), "utf8"),
};
const MUSIC = "/tmp/kestralune-fixture/Music/";
const DESKTOP = "/home/user/Desktop/Kestralune Scan Logs/";
const QUIET = { kestralune_hide_sys_requirements: "true", kestralune_tutorial_done: "true" };
const pages = pageTestSetup();

async function comparePage() {
  const page = await pages.open({ storage: QUIET, clock: false, setup: () => window.__fake.hold("read_json_log") });
  await page.click("#nav-compare");
  await page.waitForSelector("#compare-view");
  // Picks `file` in slot `slot`; the core answers `outcome` ({value} or {error}) for it.
  page.load = async (slot, file, outcome) => {
    const before = (await page.fakeCalls("read_json_log")).length;
    await page.evaluate((p) => window.__fake.answer("plugin:dialog|open", p), file === null ? null : DESKTOP + file);
    await page.click(`#log-slot-${slot}`);
    if (file === null) return;
    await until(page, (n) => window.__fake.calls.filter((c) => c.cmd === "read_json_log").length > n, before);
    await page.evaluate((o) => window.__fake.release("read_json_log", o), outcome);
  };
  page.counters = () => page.$$eval(".diff-counter", (cs) => Object.fromEntries(cs.map((c) => [c.dataset.counter, Number(c.querySelector(".diff-counter-value").textContent)])));
  return page;
}

const short = (s) => s.replaceAll(MUSIC, "");

test("two real logs: the slots, merged groups and score drift, then the other way round: a split", async () => {
  const page = await comparePage();
  assert.match(await text(page, "#compare-view"), /Load Saved Logs to Compare.*Select scan log files from your Desktop folder to evaluate matching results\./);
  assert.equal(await exists(page, "#clear-logs"), false);
  assert.equal(await text(page, "#log-slot-A"), "1Select Scan Log AReference / Before Scan File");
  assert.equal(await text(page, "#log-slot-B"), "2Select Scan Log BCurrent / After Scan File");

  // The picker, then the slot loading while the core reads the file.
  await page.evaluate((p) => window.__fake.answer("plugin:dialog|open", p), DESKTOP + "Kestralune_before.json");
  await page.click("#log-slot-A");
  await page.waitForSelector("#log-slot-A .log-slot-loading");
  assert.equal(await text(page, "#log-slot-A"), "LOADING LOG A...");
  assert.ok(await page.$eval("#log-slot-A", (b) => b.disabled));
  const [pick] = await page.fakeCalls("plugin:dialog|open");
  assert.deepEqual(pick.args, {
    title: "Select saved Kestralune scan log for Scan A", multiple: false, directory: false, filters: [{ name: "JSON", extensions: ["json"] }],
  });
  assert.deepEqual((await page.fakeCalls("read_json_log"))[0].args, { path: DESKTOP + "Kestralune_before.json" });
  await page.evaluate((v) => window.__fake.release("read_json_log", { value: v }), LOG.before);
  await page.waitForSelector("#log-slot-A.loaded");
  const slotA = await text(page, "#log-slot-A");
  assert.match(slotA, /^SCAN REFERENCE LOG A LoadedKestralune_before\.jsonTIMESTAMP: (.+)GROUPS: 3 \| VERSION: 1\.0\.216CHANGE LOG FILE$/);
  const shown = slotA.match(/TIMESTAMP: (.+)GROUPS/)[1];
  assert.equal(shown, await page.evaluate((t) => new Date(t).toLocaleString(), JSON.parse(LOG.before).scan_timestamp));
  assert.match(await text(page, "#compare-view"), /Load Scan B to CompareSelect Scan Log B to generate group diffs and comparison overview\./);

  await page.load("B", "Kestralune_after.json", { value: LOG.after });
  await page.waitForSelector(".diff-counters");
  assert.match(await text(page, "#log-slot-B"), /^SCAN COMPARISON LOG B LoadedKestralune_after\.json.*GROUPS: 3 \| VERSION: 1\.0\.216CHANGE LOG FILE$/);
  assert.deepEqual(await page.counters(), { Merged: 1, Split: 0, "Score Drift": 1, Unchanged: 0 });
  assert.equal(await exists(page, "#diff-split"), false);

  // The two edits had a group of their own; now they are in the album track's.
  const merged = short(await text(page, "#diff-merged"));
  assert.ok(merged.startsWith("Merged Groups (1) Highlight Green"), merged);
  assert.ok(merged.includes("Pivot: Harbour Sessions/01 Harbour Lights.flac" + "Merged from previous pivots:" +
    "Harbour Sessions/01 Harbour Lights.flacCopies/Harbour Lights (edit).mp3"), merged);
  assert.ok(merged.includes("Copies/Harbour Lights (edit).mp3 99.1%Structural Change: Was Pivot"), merged);
  assert.ok(merged.includes("Copies/Harbour Lights (radio edit).mp3 98.2%"), merged);
  assert.ok(!merged.includes("radio edit).mp3 98.2%Structural"), merged);

  // The copy encoded again at 48 kbit/s.
  assert.equal(short(await text(page, "#diff-scores")),
    "Score Changed Groups (1) Highlight Amber (> 1% Drift)Pivot: Harbour Sessions/02 Night Train.flac" +
    "Duplicate scoring variations:Copies/Night Train.mp3 100.0% → 93.8% -6.3%");

  await page.click("#toggle-unchanged");
  assert.equal(await text(page, "#diff-unchanged"), "Unchanged Groups (0) ▲ COLLAPSENo unchanged groups identified");

  // The file search: every file of both logs.
  await page.click("#sub-tab-search");
  await page.waitForSelector(".file-card");
  const names = await page.$$eval(".file-card-name", (ns) => ns.map((n) => n.textContent));
  assert.equal(names[0], "01 Harbour Lights.flac");
  await page.fill("#file-search", "  night TRAIN.mp3 ");
  await until(page, () => document.querySelectorAll(".file-card").length === 1);
  const card = await page.$eval(".file-card", (c) => ({ cls: c.className, text: c.textContent }));
  assert.equal(card.cls, "file-card tint-red");
  assert.match(short(card.text), /^Night Train\.mp3Copies\/Night Train\.mp3AGroup Pivot: Harbour Sessions\/02 Night Train\.flacSimilarity: 100\.0%Volume Tag: GoodBitrate: 192 kbps.*Similarity: 93\.8% ▼Volume Tag: GoodBitrate: 47 kbps$/);
  await page.fill("#file-search", "quiet field.ogg");
  await until(page, () => document.querySelectorAll(".file-card").length === 1);
  assert.match(await text(page, ".file-card"), /^Quiet Field\.ogg.*ANot found in this scanBGroup Pivot: .*03 Quiet Field\.flacSimilarity: 100\.0%Volume Tag/);
  assert.equal(await page.$eval(".file-card", (c) => c.className), "file-card ");
  await page.fill("#file-search", "nothing like it");
  assert.equal(await text(page, ".file-search .diff-none"), "No matching files found");

  // The other way round the album track's group splits in two; the score rises.
  await page.click("#sub-tab-overview");
  await page.load("A", "Kestralune_after.json", { value: LOG.after });
  await page.load("B", "Kestralune_before.json", { value: LOG.before });
  await until(page, () => document.querySelector("#diff-split"));
  assert.deepEqual(await page.counters(), { Merged: 0, Split: 1, "Score Drift": 1, Unchanged: 0 });
  const split = short(await text(page, "#diff-split"));
  assert.ok(split.startsWith("Split Groups (1) Highlight RedPivot: Harbour Sessions/01 Harbour Lights.flacSplit across new B pivots:" +
    "Harbour Sessions/01 Harbour Lights.flacCopies/Harbour Lights (edit).mp3Original Members in Scan A:"), split);
  assert.match(short(await text(page, "#diff-scores")), /Copies\/Night Train\.mp3 93\.8% → 100\.0% \+6\.3%$/);

  // One log in both slots: every group unchanged, the other lists hidden.
  await page.load("B", "Kestralune_after.json", { value: LOG.after });
  await until(page, () => !document.querySelector("#diff-split"));
  assert.deepEqual(await page.counters(), { Merged: 0, Split: 0, "Score Drift": 0, Unchanged: 3 });
  assert.equal(await exists(page, "#diff-merged") || await exists(page, "#diff-scores"), false);
  await page.click("#toggle-unchanged");
  assert.match(short(await text(page, "#diff-unchanged")), /^Unchanged Groups \(3\) ▲ COLLAPSEPivot: Harbour Sessions\/01 Harbour Lights\.flac/);

  await page.click("#clear-logs");
  assert.equal(await text(page, "#log-slot-A"), "1Select Scan Log AReference / Before Scan File");
  assert.ok(await exists(page, ".compare-empty"));
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("a file of the wrong shape, an unreadable one, one that is no JSON: the message, and the slot keeps its log", async () => {
  const page = await comparePage();
  await page.load("A", "Kestralune_before.json", { value: LOG.before });
  await page.load("B", "Kestralune_after.json", { value: LOG.after });
  await page.waitForSelector(".diff-counters");

  const failures = [
    // Valid JSON of another shape used to crash the view.
    ["wrong-shape.json", { value: '{"scan_timestamp": "2026-03-07T09:05:00", "groups": [{"pivot_file": "a.flac", "duplicates": 3}]}' }],
    ["moved.json", { error: "Failed to read log file: No such file or directory (os error 2)" }],
    ["notes.json", { value: "these are my notes" }],
  ];
  for (const [i, [file, outcome]] of failures.entries()) {
    await page.load("B", file, outcome);
    await until(page, (n) => window.__fake.calls.filter((c) => c.cmd === "plugin:dialog|message").length === n, i + 1);
    const box = (await page.fakeCalls("plugin:dialog|message")).at(-1);
    assert.deepEqual(box.args, { message: "Could not load this file. It may have moved or been deleted." }, file);
    assert.match(await text(page, "#log-slot-B"), new RegExp(`^SCAN COMPARISON LOG B Loaded${file.replace(".", "\\.")}TIMESTAMP: `), file);
    assert.deepEqual(await page.counters(), { Merged: 1, Split: 0, "Score Drift": 1, Unchanged: 0 }, file);
  }
  const logged = page.consoleMessages.filter((m) => m.startsWith("Failed to select or load scan log file:"));
  assert.equal(logged.length, 3, page.consoleMessages.join("\n"));

  // A cancelled picker changes nothing and reads nothing.
  const reads = (await page.fakeCalls("read_json_log")).length;
  await page.load("A", null);
  assert.equal((await page.fakeCalls("read_json_log")).length, reads);
  assert.match(await text(page, "#log-slot-A"), /^SCAN REFERENCE LOG A LoadedKestralune_before\.json/);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

// Split and score drift used to share one orange, and "Highlight Red" was printed in it.
const hue = (rgb) => {
  const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => Number(v) / 255);
  const max = Math.max(r, g, b), min = Math.min(r, g, b), d = max - min;
  if (d === 0) return { h: 0, s: 0 };
  const h = max === r ? ((g - b) / d) % 6 : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
  return { h: (h * 60 + 360) % 360, s: d / (1 - Math.abs(max + min - 1)) };
};
const red = ({ h, s }) => s > 0.4 && (h >= 340 || h <= 12);
const apart = (a, b) => Math.min(Math.abs(a.h - b.h), 360 - Math.abs(a.h - b.h));

for (const theme of ["default-dark", "light", "cyberpunk", "macaw", "zoozle"]) {
  test(`${theme}: split groups are red, apart from the amber of score drift`, async () => {
    const page = await pages.open({ storage: { ...QUIET, kestralune_theme: theme }, clock: false });
    await page.click("#nav-compare");
    for (const [slot, log] of [["A", LOG.after], ["B", LOG.before]]) {
      await page.evaluate((p) => window.__fake.answer("plugin:dialog|open", p), DESKTOP + slot + ".json");
      await page.evaluate((v) => window.__fake.answer("read_json_log", v), log);
      await page.click(`#log-slot-${slot}`);
      await page.waitForSelector(`#log-slot-${slot}.loaded`);
    }
    await page.waitForSelector("#diff-split");
    const colour = (sel, prop = "color") => page.$eval(sel, (e, p) => getComputedStyle(e)[p], prop);
    const split = hue(await colour('.diff-counter[data-counter="Split"] .diff-counter-value'));
    const drift = hue(await colour('.diff-counter[data-counter="Score Drift"] .diff-counter-value'));
    const caption = hue(await colour("#diff-split .diff-caption"));
    const frame = hue(await colour("#diff-split", "borderTopColor"));
    assert.equal(await text(page, "#diff-split .diff-caption"), "Highlight Red");
    for (const [name, c] of Object.entries({ split, caption, frame })) assert.ok(red(c), `${name}: ${JSON.stringify(c)}`);
    assert.ok(apart(split, drift) >= 25, `split ${JSON.stringify(split)}, drift ${JSON.stringify(drift)}`);
    await page.context().close();
  });
}
