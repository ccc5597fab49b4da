// The scan ledger over the results: the recorded real scan's files with their totals,
// and 100,000 records of which only the rows on screen exist.
import { test } from "node:test";
import assert from "node:assert/strict";
import { exists, pageTestSetup, readFixture, text, until } from "./harness.mjs";

const ANSWER = readFixture("deep-scan.jsonl").find((l) => l.cmd === "start_scan").ok;
const QUIET = { kestralune_hide_sys_requirements: "true", kestralune_tutorial_done: "true" };
const pages = pageTestSetup();

// A page whose scan answers with what `answer` (run in the page) builds.
async function scanned(answer, arg) {
  const page = await pages.open({ storage: QUIET, setup: () => window.__fake.hold("start_scan"), clock: false });
  await page.deliver("window-drag-drop", { paths: ["/music"], position: { x: 0, y: 0 } });
  await page.click("#launch-scan");
  await page.evaluate(([src, a]) => window.__fake.release("start_scan", { value: new Function("a", src)(a) }), [`return (${answer})(a)`, arg]);
  await page.waitForSelector("#tutorial-results-list");
  return page;
}

const cells = (page) =>
  page.$$eval("#ledger-body .ledger-row", (rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));

test("the recorded scan's ledger: figures, cells, search, filter, sorts, back to the results", async () => {
  const page = await scanned(String((a) => a), ANSWER);
  await page.click("#view-ledger");
  await page.waitForSelector("#scan-ledger");
  const figures = await page.$$eval(".ledger-figure", (fs) => fs.map((f) => f.textContent));
  assert.deepEqual(figures, [
    "SCAN VELOCITY570 F/MIN", "TOTAL PROCESSED9 FILES", "HEALTHY ENTRIES1 FILES", "DUPLICATE DETECTED7 ITEMS", "CORRUPTED / SKIPPED1 FILES",
  ]);
  assert.deepEqual(await page.$$eval(".ledger-columns button", (bs) => bs.map((b) => b.textContent)), [
    "TIMESTAMP", "FORMAT", "SIZE", "BITRATE", "RUNTIME", "STATUS", "FILE PATH ▲",
  ]);
  const rows = await cells(page);
  assert.equal(rows.length, 9);
  assert.equal(await text(page, "#ledger-count"), "SHOWING 9 OF 9 INDEXED ENTRIES");
  // By path in lower case, ascending; the corrupt text file has no time, bitrate or runtime.
  assert.deepEqual(rows.slice(0, 3).map((r) => r[6].slice("/tmp/kestralune-fixture/Music/".length)), [
    "Copies/broken.mp3", "Copies/Harbour Lights (320) copy.mp3", "Copies/Harbour Lights (320).mp3",
  ]);
  assert.deepEqual(rows[0].slice(0, 6), ["N/A", "MP3", "0.00 MB", "N/A", "N/A", "CORRUPTED"]);
  assert.deepEqual(rows[1].slice(1, 6), ["MP3", "1.10 MB", "320k", "0:28", "DUPLICATE"]);
  assert.match(rows[1][0], /2026/);

  await page.selectOption("#ledger-filter", "healthy");
  assert.deepEqual((await cells(page)).map((r) => r[5]), ["HEALTHY"]);
  await page.selectOption("#ledger-filter", "all");
  await page.fill("#ledger-search", "  FLAC ");
  assert.equal(await text(page, "#ledger-count"), "SHOWING 3 OF 9 INDEXED ENTRIES");
  await page.fill("#ledger-search", "no such file");
  assert.equal(await text(page, ".ledger-none"), "No records match your active search filters.");
  await page.fill("#ledger-search", "");

  // SIZE ascending, then descending.
  await page.click('.ledger-columns [data-key="fileSize"]');
  assert.equal(await text(page, ".ledger-columns .active"), "SIZE ▲");
  assert.equal((await cells(page))[0][2], "0.00 MB");
  await page.click('.ledger-columns [data-key="fileSize"]');
  assert.equal(await text(page, ".ledger-columns .active"), "SIZE ▼");
  assert.deepEqual((await cells(page)).slice(0, 2).map((r) => r[2]), ["1.57 MB", "1.29 MB"]);

  await page.click("#ledger-back");
  assert.equal(await exists(page, "#scan-ledger"), false);
  assert.ok(await exists(page, "#tutorial-results-list"));
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("100,000 records: a few rows exist at a time and the last one is reached by scrolling", async () => {
  const build = (n) => {
    const statuses = ["Healthy", "Duplicate", "Exact Duplicate", "Corrupted"];
    const scannedFiles = [];
    for (let i = 0; i < n; i++) {
      scannedFiles.push({
        filePath: `/music/Artist ${i % 500}/Track ${String(i).padStart(6, "0")}.mp3`, format: i % 3 ? "MP3" : "FLAC",
        fileSize: 1_000_000 + ((i * 7919) % 50_000_000), bitrate: 128 + (i % 4) * 64, duration: 60 + (i % 600),
        lastModified: 1_600_000_000_000 + i * 1000, status: statuses[i % 4],
      });
    }
    const member = (filePath, s) => ({
      filePath, fileName: filePath.split("/").pop(), fileSize: 1, duration: 60, format: "MP3", bitrate: 128, title: "", artist: "",
      album: "", year: "", trackNumber: "", genre: "", albumArtist: "", hasArtwork: false, similarityToPivot: s,
      isSelectedForDeletion: s !== 100, lastModified: 0, rmsLoudness: 0.2, waveformPeaks: "",
    });
    return {
      duplicateGroups: [{ files: [member(scannedFiles[1].filePath, 100), member(scannedFiles[5].filePath, 97)] }],
      exactDuplicateGroups: [], scannedFiles, executionVelocity: 12345.6,
    };
  };
  const page = await scanned(String(build), 100_000);
  await page.click("#view-ledger");
  await page.waitForSelector("#ledger-body .ledger-row");
  assert.match(await text(page, '#ledger-body .ledger-row[data-index="0"]'), /\/music\/Artist 0\/Track 000000\.mp3$/);
  assert.equal(await text(page, "#ledger-count"), "SHOWING 100000 OF 100000 INDEXED ENTRIES");
  assert.deepEqual(await page.$$eval(".ledger-figure-value", (fs) => fs.map((f) => f.textContent)), [
    "12346 F/MIN", "100000 FILES", "25000 FILES", "25000 ITEMS", "25000 FILES",
  ]);

  const seen = await page.evaluate(async () => {
    const body = document.querySelector("#ledger-body");
    const frame = () => new Promise((r) => setTimeout(r, 0));
    let maxRows = 0;
    for (let i = 0; i <= 40; i++) {
      body.scrollTop = (body.scrollHeight * i) / 40;
      body.dispatchEvent(new Event("scroll"));
      await frame();
      await frame();
      maxRows = Math.max(maxRows, body.querySelectorAll(".ledger-row").length);
    }
    return { maxRows, height: body.scrollHeight };
  });
  assert.ok(seen.maxRows <= 40, `${seen.maxRows} rows at once`);
  assert.equal(seen.height, 100_000 * 34);
  // By path: "artist 0/" first, "artist 99/" last.
  const row = (i) => `#ledger-body .ledger-row[data-index="${i}"]`;
  await until(page, (css) => document.querySelector(css)?.textContent.endsWith("/music/Artist 99/Track 099599.mp3"), row(99_999));

  // Sorting and filtering all of them stays a handful of rows.
  await page.click('.ledger-columns [data-key="filePath"]');
  await page.$eval("#ledger-body", (b) => (b.scrollTop = 0));
  await until(page, (css) => document.querySelector(css)?.textContent.endsWith("/music/Artist 99/Track 099599.mp3"), row(0));
  await page.selectOption("#ledger-filter", "corrupted");
  assert.equal(await text(page, "#ledger-count"), "SHOWING 25000 OF 100000 INDEXED ENTRIES");
  assert.ok((await page.$$eval("#ledger-body .ledger-row", (rs) => rs.length)) <= 40);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});
