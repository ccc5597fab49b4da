// The scan tab with a recorded real scan played back: folders, settings, the running
// scan with its status panel, the answer, the results and their selection rules, the
// close gate. The page's clock moves only when a test runs it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { exists, pageTestSetup, readFixture, stored, text, until } from "./harness.mjs";

const FIXTURE = readFixture("deep-scan.jsonl");
const EVENTS = FIXTURE.filter((l) => l.event);
const ANSWER = FIXTURE.find((l) => l.cmd === "start_scan").ok;
const MUSIC = "/tmp/kestralune-fixture/Music";
const QUIET = { kestralune_hide_sys_requirements: "true", kestralune_tutorial_done: "true" };

const pages = pageTestSetup();

// A page whose start_scan answers only when the test releases it. The results tests use
// a tall window, so that both groups of the recorded scan are on screen at once.
async function scanPage(storage = {}, viewport = undefined) {
  const page = await pages.open({ storage: { ...QUIET, ...storage }, viewport, setup: () => window.__fake.hold("start_scan") });
  page.drop = (paths) => page.deliver("window-drag-drop", { paths, position: { x: 10, y: 10 } });
  page.release = (outcome) => page.evaluate((o) => window.__fake.release("start_scan", o), outcome);
  page.play = async (events) => {
    await page.evaluate((evs) => evs.forEach((e) => window.__fake.emit(e.event, e.payload)), events);
    await page.tick(20);
  };
  page.phase = () => text(page, "#scan-phase-label");
  return page;
}

const progress = (phase, totalFiles, filesProcessed, currentFile = "") => ({
  event: "scan-progress", payload: { phase, totalFiles, filesProcessed, currentFile, groupsFound: 0 },
});

async function startScan(page) {
  await page.drop([MUSIC]);
  await page.waitForSelector("#launch-scan:not([disabled])");
  await page.click("#launch-scan");
  await page.waitForSelector("#scan-status-panel");
}

const TALL = { width: 1100, height: 2000 };

test("a recorded deep scan: folders, launch, phases, the answer, groups with badges and envelopes", async () => {
  const page = await scanPage({}, TALL);
  assert.ok(await page.$eval("#launch-scan", (b) => b.disabled));
  await page.deliver("window-drag-over", { position: { x: 1, y: 1 } });
  await until(page, () => document.querySelector(".drop-frame.dragging"));
  await page.drop([MUSIC, MUSIC]);
  await page.drop([MUSIC]);
  await until(page, () => !document.querySelector(".drop-frame.dragging"));
  assert.deepEqual(await page.$$eval(".drop-list .folder-path", (es) => es.map((e) => e.textContent)), [MUSIC]);
  assert.equal(await text(page, "#max-duration-label"), "Unlimited");

  await page.click("#launch-scan");
  const [call] = await page.fakeCalls("start_scan");
  assert.deepEqual(call.args.directories, [MUSIC]);
  assert.deepEqual([call.args.quickScan, call.args.deepScan, call.args.aiScan], [false, true, false]);
  // "Unlimited" sends a limit no file reaches; 3600 s skipped every longer file.
  assert.equal(call.args.settings.maxDurationSeconds, 1e9);
  assert.equal(JSON.parse(await stored(page, "kestralune_settings")).maxDurationSeconds, 3600);
  assert.equal(await page.phase(), "INDEXING FILE SYSTEM DIRECTORIES");
  assert.equal(await exists(page, "#drop-zone"), false);
  assert.ok(await page.$eval("#tutorial-add-folder", (b) => b.disabled));

  // Replay until the comparison, looking at the panel at each phase.
  const seen = new Set();
  const completedAt = EVENTS.findIndex((e) => e.payload.phase === "Completed");
  await page.click(".telemetry-toggle");
  assert.equal(await text(page, ".ledger-empty"), "[ Waiting for active file indexing stream... ]");
  for (const e of EVENTS.slice(0, completedAt)) {
    await page.play([e]);
    seen.add(await page.phase());
  }
  assert.deepEqual([...seen], ["INDEXING FILE SYSTEM DIRECTORIES", "EXTRACTING AUDIO FINGERPRINTS", "PERFORMING AUDIO COMPARISONS"]);
  assert.equal(await text(page, "#scan-count-line"), "COMPLETED: 100%");
  assert.equal(await text(page, "#time-left"), "FINALIZING...");
  const rows = await page.$$eval("#ledger-table tbody tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.equal(rows.length, EVENTS.filter((e) => e.event === "kestralune-ledger-tick").length);
  const firstTick = EVENTS.find((e) => e.event === "kestralune-ledger-tick").payload;
  assert.deepEqual(rows.at(-1), [firstTick.filename, firstTick.ext, `${firstTick.ms}ms`, `${firstTick.size_kb.toFixed(2)} KB`]);

  // "Completed" comes before the answer, while the core still fills the groups: the scan
  // still runs, so no second scan can start and the close gate still guards it.
  // The last events have not had their frame yet when the answer comes: they still count.
  await page.evaluate((evs) => evs.forEach((e) => window.__fake.emit(e.event, e.payload)), EVENTS.slice(completedAt));
  assert.equal(await exists(page, "#launch-scan"), false);
  assert.ok(await exists(page, "#titlebar-scan-status"));
  assert.ok(await exists(page, "text=Terminate"));
  await page.click(".titlebar-buttons .close");
  await page.waitForSelector("#termination-gate");
  await page.click("text=Cancel / Stay");
  assert.equal((await page.fakeCalls("plugin:window|close")).length, 0);

  await page.release({ value: ANSWER });
  await page.waitForSelector("#tutorial-results-list");
  assert.equal(await page.phase(), "SCAN RUN COMPLETED");
  assert.equal(await text(page, "#scan-end-message"), "Scan finished! Found 2 duplicate groups.");
  assert.equal(await text(page, "#scan-count-line"), "PROCESSED: 9 / 9");
  assert.equal((await page.fakeCalls("start_scan")).length, 1);
  const summary = await text(page, "#results-summary");
  assert.match(summary, /^FOUND 7 FILES \| 2 GROUPS \| RECOVERY POTENTIAL: \d+\.\d\d MB$/);

  // Group 1: five copies of one recording; the rule "keep first" ran when the view appeared.
  assert.match(await text(page, "#group-box-0"), /^GROUP #15 MATCHING FILESRECOVERY: \d+\.\d\d MB$/);
  const card = page.locator('.member[data-group="0"]');
  const badges = await card.evaluateAll((ms) => ms.map((m) => [...m.querySelectorAll(".badge")].map((b) => b.textContent)));
  assert.equal(badges[0][0], "Original (Kept)");
  assert.ok(badges.slice(1).every((b) => b[0] === "EXACT DUPLICATE" || b[0] === "DUPLICATE"));
  assert.ok(badges.flat().includes("🖼️ ART"));
  assert.ok(badges.flat().includes("🏷️ TAGGED"));
  assert.ok(badges.flat().includes("Good Volume"));
  assert.ok(badges.flat().includes("DUPLICATE"), "the 128 kbit/s copy is below 100 %");
  assert.equal(await page.locator('.member[data-group="0"] .member-title').evaluateAll((ts) => ts.filter((t) => t.textContent === "harbour_lights_128").length), 1);

  // Tags are shown as text: the title with markup makes no element.
  const group2 = page.locator('.member[data-group="1"]');
  assert.ok((await group2.allTextContents()).join("").includes("Night <b>Train</b> <img src=x onerror=alert(1)>"));
  assert.equal(await page.locator('.member[data-group="1"] :is(img, b)').count(), 0);

  // Every member's envelope is drawn (over the next frames): 300 bars on a 450 x 72 canvas.
  await page.tick(50);
  const drawn = await page.$$eval('.member[data-group="0"] canvas', (cs) =>
    cs.map((c) => {
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) lit++;
      return [c.width, c.height, lit];
    }),
  );
  assert.equal(drawn.length, 5);
  for (const [w, h, lit] of drawn) {
    assert.deepEqual([w, h], [450, 72]);
    assert.ok(lit > 300 * 2, `only ${lit} pixels drawn`);
  }

  // Events of the answered scan that arrive late change nothing.
  await page.play([progress("Fingerprinting", 9, 3, "/late/file.mp3")]);
  assert.equal(await page.phase(), "SCAN RUN COMPLETED");
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("progress events are applied once per frame, the newest winning", async () => {
  const page = await scanPage();
  await startScan(page);
  await page.play([progress("Fingerprinting", 2000, 0)]);
  await page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((m) => (window.__mutations += m.length)).observe(document.querySelector("#scan-count-line"), {
      childList: true, characterData: true, subtree: true,
    });
    for (let i = 1; i <= 2000; i++)
      window.__fake.emit("scan-progress", { phase: "Fingerprinting", totalFiles: 2000, filesProcessed: i, currentFile: `/m/${i}.mp3`, groupsFound: 0 });
  });
  await page.waitForTimeout(50);
  assert.equal(await text(page, "#scan-count-line"), "PROCESSED: 0 / 2000", "applied before the frame");
  await page.tick(17);
  await until(page, () => document.querySelector("#scan-count-line").textContent === "PROCESSED: 2000 / 2000");
  assert.ok((await page.evaluate(() => window.__mutations)) <= 2);
  assert.equal(await text(page, "#scan-log-file"), "2000.mp3");
  await page.context().close();
});

test("elapsed and remaining time follow the page's clock and stop while paused", async () => {
  const page = await scanPage();
  await startScan(page);
  await page.play([progress("Fingerprinting", 200, 0)]);
  await page.tick(20_000);
  await page.play([progress("Fingerprinting", 200, 50, "/m/a.mp3")]);
  assert.equal(await text(page, "#elapsed-time"), "00:00:20");
  assert.equal(await text(page, "#time-left"), "00:01:00");
  assert.match(await text(page, "#titlebar-scan-status"), /^FINGERPRINTING \(25%\) \[00:20\]$/);

  await page.click("#scan-status-panel >> text=Pause");
  assert.deepEqual((await page.fakeCalls("pause_scan")).map((c) => c.args), [{ pause: true }]);
  await page.waitForSelector("#scan-status-panel >> text=Resume");
  await page.tick(30_000);
  assert.equal(await text(page, "#elapsed-time"), "00:00:20");
  await page.click("#scan-status-panel >> text=Resume");
  await page.waitForSelector("#scan-status-panel >> text=Pause");
  await page.tick(10_000);
  assert.equal(await text(page, "#elapsed-time"), "00:00:30");
  await page.tick(3_600_000);
  assert.match(await text(page, "#titlebar-scan-status"), /\[1:00:30\]$/);

  // A failing pause command leaves the state as it was.
  await page.evaluate(() => window.__fake.fail("pause_scan", "nope"));
  await page.click("#scan-status-panel >> text=Pause");
  await page.waitForTimeout(50);
  assert.ok(await exists(page, "#scan-status-panel >> text=Pause"));

  // A Completed event ends a pause too: the time runs on while the results are prepared
  // (which no pause holds: the button is gone).
  await page.evaluate(() => window.__fake.answer("pause_scan", null));
  await page.click("#scan-status-panel >> text=Pause");
  await page.waitForSelector("#scan-status-panel >> text=Resume");
  const pausedAt = await text(page, "#elapsed-time");
  await page.play([progress("Completed", 200, 200)]);
  assert.equal(await exists(page, "#scan-status-panel >> text=Resume"), false);
  assert.equal(await exists(page, "#scan-status-panel >> text=Pause"), false);
  await page.tick(5_000);
  assert.equal(pausedAt, "01:00:30");
  assert.match(await text(page, "#elapsed-time"), /^01:00:3[4-5]$/);
  await page.context().close();
});

test("after Terminate the answer decides what the panel shows", async () => {
  const page = await scanPage();
  await startScan(page);
  await page.play(EVENTS.filter((e) => e.payload.phase === "Fingerprinting").slice(0, 4));
  await page.click("text=Terminate");
  assert.equal((await page.fakeCalls("cancel_scan")).length, 1);
  // A worker left running reports after the cancel; the scan has not answered yet.
  await page.play([progress("Fingerprinting", 9, 5, "/m/late.mp3")]);
  assert.equal(await page.phase(), "EXTRACTING AUDIO FINGERPRINTS");
  await page.release({ value: { ...ANSWER, duplicateGroups: ANSWER.duplicateGroups.slice(1) } });
  await page.waitForSelector("#tutorial-results-list");
  assert.equal(await page.phase(), "SCAN RUN COMPLETED");
  assert.equal(await text(page, "#scan-end-message"), "Scan finished! Found 1 duplicate groups.");
  await page.context().close();
});

// After "Completed" the core still fills in every group's members before it answers; the
// panel used to read as a finished scan with nothing below it, and Terminate as frozen.
test("while the results are prepared the panel says so, and Terminate says it has no effect", async () => {
  const page = await scanPage();
  await page.drop([MUSIC]);
  await page.click("#mode-quick");
  await page.click("#launch-scan");
  await page.waitForSelector("#scan-status-panel");
  const completed = (currentFile) => ({ event: "scan-progress", payload: { phase: "Completed", totalFiles: 167, filesProcessed: 167, currentFile, groupsFound: 21 } });
  await page.play([completed("Scan completed."), completed("Preparing results: 12 / 42")]);
  assert.equal(await page.phase(), "PREPARING RESULTS");
  assert.equal(await text(page, "#scan-log-file"), "Preparing results: 12 / 42");
  assert.equal(await text(page, "#time-left"), "FINALIZING...");
  assert.equal(await text(page, "#scan-count-line"), "PROCESSED: 167 / 167");
  // Pausing does nothing now: no Pause button; Terminate and Cancel stay.
  assert.equal(await exists(page, "text=Pause"), false);
  assert.ok(await exists(page, "#scan-status-panel >> text=Terminate"));
  assert.ok(await exists(page, ".status-area-buttons >> text=Cancel"));
  assert.equal(await exists(page, "#scan-cancel-note"), false);

  await page.click("#scan-status-panel >> text=Terminate");
  assert.equal((await page.fakeCalls("cancel_scan")).length, 1);
  await page.waitForSelector("#scan-cancel-note");
  assert.equal(await text(page, "#scan-cancel-note"), "Terminate has no effect now: the scan is complete and its results are being prepared.");
  await page.play([completed("Preparing results: 42 / 42")]);
  assert.equal(await text(page, "#scan-log-file"), "Preparing results: 42 / 42");
  assert.ok(await exists(page, "#scan-cancel-note"));

  // The answer ends the preparation: the groups, the end message, no note.
  await page.release({ value: ANSWER });
  await page.waitForSelector("#tutorial-results-list");
  assert.equal(await page.phase(), "SCAN RUN COMPLETED");
  assert.equal(await text(page, "#scan-end-message"), "Scan finished! Found 2 duplicate groups.");
  assert.equal(await exists(page, "#scan-cancel-note"), false);

  // A cancel before the scan's end stopped something: it brings no note.
  await page.click("#reset-workspace");
  await page.click("#launch-scan");
  await page.play([progress("ScanningDirectories", 0, 0)]);
  await page.click("#scan-status-panel >> text=Terminate");
  await page.play([completed("Scan completed."), completed("Preparing results: 1 / 42")]);
  assert.equal(await page.phase(), "PREPARING RESULTS");
  assert.equal(await exists(page, "#scan-cancel-note"), false);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

// A clean library, a terminated scan, an empty folder, an early cancel: each used to end
// with the launcher back at once, as if the scan had vanished.
test("a scan that ends without groups keeps its panel with the core's end message until a reset or the next scan", async () => {
  const ends = [
    [progress("Completed", 3, 3, "Scan finished! Found 0 groups."), "SCAN RUN COMPLETED", "PROCESSED: 3 / 3"],
    [progress("Completed", 9, 2, "Scan terminated. Found 0 groups from 2 files."), "SCAN RUN COMPLETED", "PROCESSED: 2 / 9"],
    [progress("Completed", 0, 0, "Scan completed. No files found."), "SCAN RUN COMPLETED", "PROCESSED: 0 / 0"],
    [progress("Cancelled", 0, 0, "Scan cancelled"), "SCAN RUN ABORTED", "PROCESSED: 0 / 0"],
  ];
  const page = await scanPage();
  await page.drop([MUSIC]);
  for (const [end, label, count] of ends) {
    const message = end.payload.currentFile;
    await page.click("#launch-scan");
    await page.waitForSelector("#scan-status-panel");
    await page.play([progress("Fingerprinting", 9, 1, "/m/a.mp3"), end]);
    await page.release({ value: { duplicateGroups: [], exactDuplicateGroups: [], scannedFiles: [], executionVelocity: 0 } });
    await until(page, () => document.querySelector("#launch-scan:not([disabled])"));
    assert.equal(await page.phase(), label, message);
    assert.equal(await text(page, "#scan-end-message"), message);
    assert.equal(await text(page, "#scan-count-line"), count, message);
    // The panel comes first, the launcher for the next scan below it.
    const [panelTop, launcherTop] = await page.$$eval("#scan-status-panel, #drop-zone", (es) => es.map((e) => e.getBoundingClientRect().top));
    assert.ok(panelTop < launcherTop, message);
  }
  await page.click("#status-reset");
  assert.equal(await exists(page, "#scan-status-panel"), false);
  assert.ok(await exists(page, "#launch-scan:not([disabled])"));

  // The next scan replaces the ended one's panel.
  await page.click("#launch-scan");
  await page.play([progress("Completed", 1, 1, "Scan finished! Found 0 groups.")]);
  await page.release({ value: { duplicateGroups: [], exactDuplicateGroups: [], scannedFiles: [], executionVelocity: 0 } });
  await until(page, () => document.querySelector("#launch-scan:not([disabled])"));
  await page.click("#launch-scan");
  assert.equal(await page.phase(), "INDEXING FILE SYSTEM DIRECTORIES");
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

// A reload during a scan used to leave it running unseen: no panel, a close gate with
// "Running, 0 / 0 files", and its events ignored.
test("a page that starts while the core runs a scan shows that scan and follows it to its end", async () => {
  const status = {
    paused: true, quickScan: false, deepScan: true, elapsedMs: 65_400,
    progress: { phase: "Fingerprinting", totalFiles: 400, filesProcessed: 120, currentFile: "/m/a/120.mp3", groupsFound: 0 },
  };
  const page = await pages.open({ storage: QUIET, setup: (s) => window.__fake.answer("get_scan_status", s), setupArg: status });
  page.play = async (events) => {
    await page.evaluate((evs) => evs.forEach((e) => window.__fake.emit(e.event, e.payload)), events);
    await page.tick(20);
  };
  await page.waitForSelector("#scan-status-panel");
  assert.equal(await text(page, "#scan-phase-label"), "EXTRACTING AUDIO FINGERPRINTS");
  assert.equal(await text(page, "#scan-count-line"), "PROCESSED: 120 / 400");
  assert.equal(await text(page, "#scan-log-file"), "120.mp3");
  assert.equal(await text(page, "#elapsed-time"), "00:01:05");
  assert.match(await text(page, "#titlebar-scan-status"), /^FINGERPRINTING \(29%\) \[01:05\]$/);
  assert.equal(await exists(page, "#launch-scan"), false);
  assert.ok(await page.$eval("#tutorial-add-folder", (b) => b.disabled));
  // Paused: the time stands still, and the button resumes.
  await page.tick(10_000);
  assert.equal(await text(page, "#elapsed-time"), "00:01:05");
  await page.click("#scan-status-panel >> text=Resume");
  assert.deepEqual((await page.fakeCalls("pause_scan")).map((c) => c.args), [{ pause: false }]);
  await page.tick(2_000);
  assert.equal(await text(page, "#elapsed-time"), "00:01:07");
  // Its events are shown, and the close gate knows it.
  await page.play([progress("Fingerprinting", 400, 121, "/m/a/121.mp3")]);
  assert.equal(await text(page, "#scan-count-line"), "PROCESSED: 121 / 400");
  await page.click(".titlebar-buttons .close");
  await page.waitForSelector("#termination-gate");
  assert.equal(await text(page, "#gate-phase"), "Fingerprinting");
  assert.equal(await text(page, "#gate-processed"), "121 / 400 files");
  await page.click("text=Cancel / Stay");

  // Terminated: the core's end event, then the core runs no scan any more.
  await page.click("text=Terminate");
  assert.equal((await page.fakeCalls("cancel_scan")).length, 1);
  await page.play([progress("Completed", 400, 130, "Scan terminated. Found 0 groups from 130 files.")]);
  assert.equal(await exists(page, "#launch-scan"), false, "the core still runs it");
  await page.evaluate(() => window.__fake.answer("get_scan_status", null));
  await page.tick(1_000);
  await page.waitForSelector("#launch-scan");
  assert.equal(await text(page, "#scan-phase-label"), "SCAN RUN COMPLETED");
  assert.equal(await text(page, "#scan-end-message"), "Scan terminated. Found 0 groups from 130 files.");
  assert.equal(await exists(page, "#titlebar-scan-status"), false);
  // Its late events change nothing now.
  await page.play([progress("Fingerprinting", 400, 131, "/m/a/131.mp3")]);
  assert.equal(await text(page, "#scan-phase-label"), "SCAN RUN COMPLETED");
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();

  // An end the core did not report (a cancel while paused) reads as a cancel.
  const quiet = await pages.open({ storage: QUIET, setup: (s) => window.__fake.answer("get_scan_status", s), setupArg: { ...status, progress: null } });
  await quiet.waitForSelector("#scan-status-panel");
  assert.equal(await text(quiet, "#scan-phase-label"), "INDEXING FILE SYSTEM DIRECTORIES");
  await quiet.evaluate(() => window.__fake.answer("get_scan_status", null));
  await quiet.tick(1_000);
  await quiet.waitForSelector("#launch-scan");
  assert.equal(await text(quiet, "#scan-phase-label"), "SCAN RUN ABORTED");
  await quiet.context().close();
});

// Every failure used to read as a file the core could not decode.
test("a failing start_scan shows the core's error text", async () => {
  const page = await scanPage();
  await startScan(page);
  await page.release({ error: "Failed to retrieve desktop directory: unknown path" });
  await page.waitForSelector("#scan-error");
  assert.equal(await text(page, ".scan-error-text"), "Failed to retrieve desktop directory: unknown path");
  assert.ok(page.consoleMessages.some((m) => m.startsWith("Scan pipeline error:")));
  assert.ok(await exists(page, "#launch-scan:not([disabled])"), "the launcher is back");
  await page.click("#scan-error >> text=DISMISS");
  assert.equal(await exists(page, "#scan-error"), false);
  await page.context().close();
});

test("scan settings: formats, fast match, duration limit, album protection", async () => {
  const page = await scanPage();
  await page.drop(["/m/one", "/m/two"]);
  await page.waitForSelector("#scan-settings");
  assert.equal(await text(page, "#directory-count"), "2 Directories");
  for (const f of ["mp3", "flac", "wav", "ape", "m4a", "aac", "ogg"]) await page.uncheck(`input[name=format-${f}]`);
  await page.check("input[name=format-ogg]");
  await page.check("input[name=format-mp3]");
  await page.click("#mode-quick");
  await page.$eval("#max-duration", (el) => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    set.call(el, "1800");
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  assert.equal(await text(page, "#max-duration-label"), "30 Min");
  await page.check("#protect-album");
  assert.equal(await stored(page, "kestralune_protect_album_integrity"), "true");
  await page.click('.drop-list li:first-child button[title="Remove folder"]');
  assert.equal((await page.fakeCalls("plugin:dialog|open")).length, 0, "removing does not open the picker");

  await page.click("#launch-scan");
  const [call] = await page.fakeCalls("start_scan");
  assert.deepEqual(call.args.directories, ["/m/two"]);
  assert.deepEqual(call.args.settings.includedFormats, ["ogg", "mp3"]);
  assert.equal(call.args.settings.maxDurationSeconds, 1800);
  assert.deepEqual([call.args.quickScan, call.args.deepScan, call.args.aiScan], [true, false, false]);
  await page.play([progress("ScanningDirectories", 0, 0)]);
  assert.equal(await text(page, "#scan-overall"), "50%");
  assert.equal(await text(page, "#stage-hashing .stage-head span"), "2. Audio Hashing (Bypassed)");
  assert.equal(await text(page, "#scan-count-line"), "FILES FOUND: --");
  await page.context().close();
});

test("the close gate: from the core's event, stay or exit gracefully", async () => {
  const page = await scanPage();
  await startScan(page);
  await page.play([progress("Fingerprinting", 40, 12, "/m/a.mp3")]);
  await page.deliver("window-close-requested", null);
  await page.waitForSelector("#termination-gate");
  assert.equal(await text(page, "#gate-phase"), "Fingerprinting");
  assert.equal(await text(page, "#gate-processed"), "12 / 40 files");
  await page.click("text=Cancel / Stay");
  assert.equal(await exists(page, "#termination-gate"), false);
  await page.deliver("window-close-requested", null);
  await page.click("text=Confirm Exit / Save Cache");
  assert.equal((await page.fakeCalls("exit_application_gracefully")).length, 1);
  await until(page, () => document.querySelector("#scan-phase-label")?.textContent === "SCAN RUN ABORTED");
  await page.context().close();

  // With no scan running the title bar's close closes the window.
  const idle = await scanPage();
  await idle.click(".titlebar-buttons .close");
  assert.equal((await idle.fakeCalls("plugin:window|close")).length, 1);
  assert.equal(await exists(idle, "#termination-gate"), false);
  await idle.context().close();
});

async function resultsPage(storage = {}) {
  const page = await scanPage(storage, TALL);
  await startScan(page);
  await page.release({ value: ANSWER });
  await page.waitForSelector("#group-box-0");
  page.members = (g = 0) =>
    page.$$eval(`.member[data-group="${g}"]`, (ms) =>
      ms.map((m) => (m.querySelector(".member-check").checked ? "*" : "") + m.querySelector(".member-path").textContent.split("/").slice(-2).join("/")),
    );
  return page;
}

test("results: rules, manual ticks, search, sort and reset", async () => {
  const page = await resultsPage();
  await page.selectOption("#results-rule", "preferLossless");
  await until(page, () => document.querySelector('.member[data-group="0"] .member-path').textContent.endsWith(".flac"));
  assert.deepEqual(await page.members(0), [
    "Harbour Sessions/01 Harbour Lights.flac",
    "*Copies/Harbour Lights (320) copy.mp3",
    "*Copies/Harbour Lights (320).mp3",
    "*Greatest Hits/Harbour Lights.mp3",
    "*Copies/harbour_lights_128.mp3",
  ]);

  // Ticking the survivor too leaves no survivor; the warning says so.
  await page.locator('.member[data-group="0"] .member-check').first().check();
  await page.waitForSelector("#group-box-0 .group-warning");
  assert.equal(await text(page, "#group-box-0 .group-warning"), "[ ⚠️ NO SURVIVOR SELECTED ]");

  await page.selectOption("#results-rule", "preferPrefix");
  await page.fill("#results-prefix", "/tmp/kestralune-fixture/music/greatest");
  await until(page, () => document.querySelector('.member[data-group="0"] .member-path').textContent.includes("Greatest Hits"));
  assert.equal(await exists(page, "#group-box-0 .group-warning"), false);

  await page.fill("#results-search", "NIGHT");
  await until(page, () => document.querySelectorAll(".group-head").length === 1);
  assert.ok(await exists(page, "#group-box-1"));
  await page.fill("#results-search", "no such song");
  await page.waitForSelector("text=No duplicate groups match your active search filter.");
  await page.fill("#results-search", "");
  await page.selectOption("#results-sort", "path");
  await until(page, () => document.querySelector(".group-head")?.id === "group-box-0");
  await page.selectOption("#results-sort", "size");
  const order = await page.$$eval(".group-head", (cs) => cs.map((c) => c.id));
  assert.deepEqual(order, ["group-box-0", "group-box-1"]);

  await page.click("#status-fold");
  assert.equal(await page.getAttribute("#status-fold", "title"), "Show Scan Status");
  assert.equal(await page.$eval(".status-area", (e) => e.getBoundingClientRect().height), 0);

  await page.click("#reset-workspace");
  await page.waitForSelector("#drop-zone");
  assert.deepEqual(await page.$$eval(".drop-list .folder-path", (es) => es.map((e) => e.textContent)), [MUSIC]);
  await page.context().close();
});

test("album protection spares compilation and album tracks from every rule", async () => {
  const page = await resultsPage({ kestralune_protect_album_integrity: "true" });
  await page.selectOption("#results-rule", "preferQuality");
  await until(page, () => document.querySelector('.member[data-group="0"] .member-path').textContent.endsWith(".flac"));
  const members = await page.members(0);
  // The FLAC is kept by the rule; the "Greatest Hits" copy and the album-tagged MP3s of a
  // folder with other scanned files are spared; only the untagged copy is selected.
  assert.deepEqual(members, [
    "Harbour Sessions/01 Harbour Lights.flac",
    "Copies/Harbour Lights (320) copy.mp3",
    "Copies/Harbour Lights (320).mp3",
    "Greatest Hits/Harbour Lights.mp3",
    "*Copies/harbour_lights_128.mp3",
  ]);
  const shields = await page.$$eval('.member[data-group="0"]', (ms) => ms.map((m) => m.textContent.includes("🛡️ ALBUM INTEGRITY")));
  assert.deepEqual(shields, [true, true, true, true, false]);
  // A protected member can still be ticked by hand.
  await page.locator('.member[data-group="0"] .member-check').nth(3).check();
  assert.equal((await page.members(0))[3], "*Greatest Hits/Harbour Lights.mp3");
  await page.context().close();
});
