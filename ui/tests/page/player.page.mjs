// The player bar and the waveform panel against the fake bridge: play, pause, the same
// file twice, the end and a replay, a short probe, zoom limits, bands, an empty analysis.
import { test } from "node:test";
import assert from "node:assert/strict";
import { exists, pageTestSetup, text, until } from "./harness.mjs";
import { answerOf, memberOf, QUIET, resultsPage } from "./results-fixture.mjs";

const pages = pageTestSetup();

const GROUPS = [[memberOf("/music/A/song.flac", 100, { title: "Harbour Lights", artist: "Unknown" }), memberOf("/music/B/song.mp3", 95, { title: "" })]];

const point = (v) => ({ min: -v, max: v, rms: v / 2, low: 0.5, mid: 0.3, high: 0.2 });
const withSubs = (v) => ({ ...point(v), subPeaks: [point(v), point(v * 0.8), point(v * 0.6), point(v * 0.9)] });
const level = (n) => ({ bucketCount: n, peaks: Array.from({ length: n }, (_, i) => withSubs(0.2 + 0.7 * Math.abs(Math.sin(i / 5)))) });
const ANALYSIS = { durationSeconds: 120.0, sampleRate: 44100, peaks: Array.from({ length: 1200 }, () => point(0.5)), pyramid: [level(300), level(1200), level(4800)] };

const calls = async (page, ...names) => (await page.fakeCalls()).filter((c) => names.includes(c.cmd)).map((c) => [c.cmd, c.args]);

// Counts the canvas's pixels that carry each band colour (or the neutral one).
const colours = (page) =>
  page.$eval("#waveform-canvas", (c) => {
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    const n = { high: 0, mid: 0, low: 0 };
    for (let i = 0; i < d.length; i += 4) {
      const [r, g, b] = [d[i], d[i + 1], d[i + 2]];
      if (Math.max(r, g, b) < 90 || Math.max(r, g, b) - Math.min(r, g, b) < 30) continue; // background, neutral, marks
      if (r > g && r > b) n.low++;
      else if (g > r && g > b) n.mid++;
      else if (b > r && b > g) n.high++;
    }
    return n;
  });

test("play, the clock, pause, the end and a replay, then the same file again closes the bar", async () => {
  const page = await resultsPage(pages, GROUPS, { setup: { play_audio_native: 2.5, seek_audio_native: 0.0, is_audio_finished_native: false } });
  assert.equal(await exists(page, "#player-bar"), false);
  assert.deepEqual(await calls(page, "set_audio_volume_native"), [["set_audio_volume_native", { volume: 0.8 }]]);
  await page.click('button[aria-label="Play song.flac"]');
  await page.waitForSelector("#player-bar");
  assert.deepEqual([await text(page, ".player-title"), await text(page, ".player-artist")], ["Harbour Lights", "NO ARTIST DATA"]);
  assert.deepEqual(await calls(page, "play_audio_native"), [["play_audio_native", { filePath: "/music/A/song.flac" }]]);
  assert.ok(await exists(page, 'button[aria-label="Stop song.flac"]'));
  await until(page, () => document.querySelector("#player-toggle").getAttribute("aria-label") === "Pause");
  assert.equal(await text(page, "#player-duration"), "0:02");
  await page.tick(1000);
  assert.equal(await text(page, "#player-position"), "0:01");
  assert.ok((await page.fakeCalls("get_audio_amplitude_native")).length >= 10, "the level is polled every 50 ms");

  // Pause and play again: the clock stops, and the meter once its bars have fallen.
  const frames = () => page.evaluate(() => window.__frames);
  await page.evaluate(() => {
    const request = window.requestAnimationFrame;
    window.__frames = 0;
    window.requestAnimationFrame = (f) => (window.__frames++, request(f));
  });
  await page.tick(100);
  assert.ok((await frames()) > 0, "the meter draws while playing");
  await page.click("#player-toggle");
  await until(page, () => document.querySelector("#player-toggle").getAttribute("aria-label") === "Play");
  assert.deepEqual((await calls(page, "pause_audio_native")).at(-1), ["pause_audio_native", { pause: true }]);
  const polls = (await page.fakeCalls("is_audio_finished_native")).length;
  await page.tick(1500);
  const drawn = await frames();
  await page.tick(1000);
  assert.equal((await page.fakeCalls("is_audio_finished_native")).length, polls, "no polling while paused");
  assert.equal(await frames(), drawn, "no drawing while paused");
  await page.click("#player-toggle");
  await until(page, () => document.querySelector("#player-toggle").getAttribute("aria-label") === "Pause");

  // The probe said 2.5 s; the clock runs on past it until the core says finished.
  await page.tick(3000);
  assert.equal(await text(page, "#player-position"), "0:04");
  assert.equal(await page.getAttribute("#player-toggle", "aria-label"), "Pause");
  await page.evaluate(() => window.__fake.answer("is_audio_finished_native", true));
  await page.tick(200);
  await until(page, () => document.querySelector("#player-toggle").getAttribute("aria-label") === "Play");
  assert.equal(await text(page, "#player-position"), await text(page, "#player-duration"));

  // Play after the end: back to 0, then resume.
  await page.evaluate(() => window.__fake.answer("is_audio_finished_native", false));
  const before = (await page.fakeCalls()).length;
  await page.click("#player-toggle");
  await until(page, () => document.querySelector("#player-toggle").getAttribute("aria-label") === "Pause");
  const after = (await page.fakeCalls()).slice(before).filter((c) => c.cmd === "seek_audio_native" || c.cmd === "pause_audio_native");
  assert.deepEqual(after.map((c) => [c.cmd, c.args]), [["seek_audio_native", { timeSeconds: 0, pause: false }], ["pause_audio_native", { pause: false }]]);
  assert.equal(await text(page, "#player-position"), "0:00");

  // Another member switches the bar; the same one again closes it and pauses the output.
  await page.click('button[aria-label="Play song.mp3"]');
  await until(page, () => document.querySelector(".player-title").textContent === "song.mp3");
  await page.click('button[aria-label="Stop song.mp3"]');
  await until(page, () => !document.querySelector("#player-bar"));
  assert.deepEqual((await calls(page, "pause_audio_native")).at(-1), ["pause_audio_native", { pause: true }]);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("the waveform panel: the analysis, zoom limits, bands off, and an empty analysis", async () => {
  const page = await resultsPage(pages, GROUPS, { setup: { play_audio_native: 120.0, get_waveform_analysis: ANALYSIS } });
  await page.click('button[aria-label="Play song.flac"]');
  await page.waitForSelector("#player-bar");
  await page.click("#player-waveform");
  await page.waitForSelector("#waveform-canvas");
  assert.deepEqual((await calls(page, "get_waveform_analysis")), [["get_waveform_analysis", { filePath: "/music/A/song.flac" }]]);
  assert.deepEqual(
    [await text(page, "#waveform-file"), await text(page, "#waveform-status"), await text(page, "#waveform-peaks"), await text(page, "#waveform-rate"), await text(page, "#zoom-factor")],
    ["Harbour Lights", "PCM peaks", "1,200 display peaks", "44,100 Hz", "1.0×"],
  );
  await page.tick(50);
  const on = await colours(page);
  assert.ok(on.high > 0 && on.mid > 0 && on.low > 0, JSON.stringify(on));

  for (let i = 0; i < 15; i++) await page.click("#zoom-in");
  assert.equal(await text(page, "#zoom-factor"), "128.0×");
  await page.dispatchEvent("#waveform-canvas", "wheel", { deltaY: -100 });
  assert.equal(await text(page, "#zoom-factor"), "128.0×");
  await page.tick(500); // redraws while zoomed in at the end of the file never throw
  for (let i = 0; i < 15; i++) await page.click("#zoom-out");
  assert.equal(await text(page, "#zoom-factor"), "1.0×");
  await page.hover("#waveform-canvas");
  await page.mouse.wheel(0, -100);
  await until(page, () => document.querySelector("#zoom-factor").textContent === "1.2×");

  for (const b of ["#band-low", "#band-mid", "#band-high"]) await page.click(b);
  await page.tick(50);
  assert.deepEqual(await colours(page), { high: 0, mid: 0, low: 0 });

  // Closing the panel drops the analysis; an empty one shows the canvas's empty text.
  await page.click("#player-waveform");
  assert.equal(await exists(page, "#waveform-panel"), false);
  await page.evaluate(() => window.__fake.answer("get_waveform_analysis", { durationSeconds: 0.0, sampleRate: 8000, peaks: [], pyramid: [] }));
  await page.click("#player-waveform");
  await until(page, () => document.querySelector("#waveform-empty")?.textContent === "Load a WAV file to create its waveform");
  await page.evaluate(() => window.__fake.fail("get_waveform_analysis", "Audio file contains no decodable samples"));
  await page.click("#player-waveform");
  await page.click("#player-waveform");
  await until(page, () => document.querySelector("#waveform-empty")?.textContent === "Failed to analyze audio");
  assert.equal(await text(page, "#waveform-status"), "Awaiting analysis");
  assert.ok(page.consoleMessages.some((m) => m.startsWith("Failed to load waveform analysis:")));
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("an analysis that arrives in pieces: the overview first, then the whole pyramid, from the worker; a failure after the overview", async () => {
  const page = await pages.open({
    storage: QUIET,
    setup: (analysis) => {
      window.__fake.hold("start_scan");
      window.__fake.answer("play_audio_native", 120.0);
      window.__fake.answerInPieces("get_waveform_analysis", analysis, 50000);
    },
    setupArg: ANALYSIS,
    clock: false,
    viewport: { width: 1100, height: 1600 },
  });
  await page.deliver("window-drag-drop", { paths: ["/music/"], position: { x: 0, y: 0 } });
  await page.click("#launch-scan");
  await page.evaluate((a) => window.__fake.release("start_scan", { value: a }), answerOf(GROUPS));
  await page.click('button[aria-label="Play song.flac"]');
  await page.click("#player-waveform");
  // The levels shown as they come: the coarsest alone, then all three.
  const seen = await page.evaluate(() => new Promise((resolve) => {
    const counts = [];
    const look = () => {
      const n = Number(document.querySelector("#waveform-panel")?.dataset.levels ?? 0);
      if (n && counts.at(-1) !== n) counts.push(n);
      if (n === 3) resolve(counts);
      else requestAnimationFrame(look);
    };
    look();
  }));
  assert.deepEqual(seen, [1, 3]);
  assert.equal(await text(page, "#waveform-peaks"), "1,200 display peaks");
  assert.equal(await text(page, "#waveform-status"), "PCM peaks");

  // A failure after the overview's part: the overview goes and the failure shows.
  await page.click("#player-waveform");
  await page.evaluate((a) => window.__fake.cutInPieces("get_waveform_analysis", a, 50000, ',{"bucketCount":1200'), ANALYSIS);
  await page.click("#player-waveform");
  await until(page, () => document.querySelector("#waveform-panel")?.dataset.levels === "1");
  await page.evaluate(() => window.__fake.release("get_waveform_analysis", { error: "Could not decode audio: broken" }));
  await until(page, () => document.querySelector("#waveform-empty")?.textContent === "Failed to analyze audio");
  assert.equal(await exists(page, "#waveform-canvas"), false);
  assert.equal(await text(page, "#waveform-status"), "Awaiting analysis");
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

// The volume slider used to take the bar's width and the position slider 80 px: a click
// meant to seek cut the volume, and a pixel of a 5-minute track was 4 s.
for (const width of [950, 1100]) {
  test(`${width} x 650: the position slider is the wide one, the volume a short one`, async () => {
    const long = [[memberOf("/music/A/song.flac", 100, { title: "A Title Long Enough To Fill Its Whole Box In The Bar", artist: "Band" }), memberOf("/music/B/song.mp3", 95)]];
    const page = await resultsPage(pages, long, { setup: { play_audio_native: 300.0 }, viewport: { width, height: 650 } });
    await page.click('button[aria-label="Play song.flac"]');
    await page.waitForSelector("#player-bar");
    const [seek, volume] = await page.$$eval("#player-seek, #player-volume", (es) => es.map((e) => Math.round(e.getBoundingClientRect().width)));
    assert.ok(volume <= 100, `volume ${volume} px`);
    assert.ok(seek >= 3 * volume && seek >= 250, `position ${seek} px, volume ${volume} px`);
    await page.context().close();
  });
}

// A band switched off and focused kept a ring in the accent that reads as on.
test("a band that is off looks off, also with the focus on it", async () => {
  const page = await resultsPage(pages, GROUPS, { setup: { play_audio_native: 120.0, get_waveform_analysis: ANALYSIS } });
  await page.click('button[aria-label="Play song.flac"]');
  await page.click("#player-waveform");
  await page.waitForSelector("#waveform-canvas");
  await page.click("#band-low");
  assert.equal(await page.getAttribute("#band-low", "aria-pressed"), "false");
  // Focus by keyboard, as the ring shows then; the pointer elsewhere.
  await page.mouse.move(600, 100);
  await page.keyboard.press("Tab");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "band-low");
  const look = (sel) => page.$eval(sel, (e) => {
    const s = getComputedStyle(e);
    return { background: s.backgroundColor, border: s.borderTopColor, outline: s.outlineStyle === "none" ? "none" : s.outlineColor };
  });
  const accent = await page.evaluate(() => {
    const probe = document.createElement("div");
    probe.style.color = "var(--neon-cyan)";
    document.body.append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  });
  const off = await look("#band-low");
  const on = await look("#band-mid");
  assert.notEqual(off.background, on.background, "on is filled, off is not");
  assert.equal(on.border, accent);
  assert.notEqual(off.border, accent);
  assert.notEqual(off.outline, accent, JSON.stringify(off));
  await page.context().close();
});
