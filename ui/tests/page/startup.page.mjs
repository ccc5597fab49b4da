// The page's frame at start: stored preferences and settings, the start-up commands,
// the requirements notice, the tutorial, the feedback link and the tabs.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { exists, pageTestSetup, stored, text, until } from "./harness.mjs";
import { answerOf, memberOf, resultsPage } from "./results-fixture.mjs";

const pages = pageTestSetup();
const here = path.dirname(fileURLToPath(import.meta.url));

// The controls (and the scan's stage bars) that the tutorial's tip lies over.
const coveredByTip = (page) =>
  page.evaluate(() => {
    const tip = document.querySelector("#tutorial-tip").getBoundingClientRect();
    return [...document.querySelectorAll('button, input, select, [role="button"], .stages')]
      .filter((e) => {
        const r = e.getBoundingClientRect();
        return !e.closest("#tutorial-tip") && r.width > 0 && r.left < tip.right && r.right > tip.left && r.top < tip.bottom && r.bottom > tip.top;
      })
      .map((e) => e.id || e.className);
  });
// The distance between the tip and its target, on whichever side it sits.
const tipGap = (page, target) =>
  page.evaluate((sel) => {
    const t = document.querySelector(sel).getBoundingClientRect();
    const p = document.querySelector("#tutorial-tip").getBoundingClientRect();
    return Math.round(Math.max(p.left - t.right, t.left - p.right, p.top - t.bottom, t.top - p.bottom));
  }, target);

const SETTINGS = {
  similarityThreshold: 20, minMatchingTokens: 10, maxDurationDifferencePct: 5, minDurationSeconds: 10, maxThreads: 12,
  includedFormats: ["mp3", "flac"], maxDurationSeconds: 3600, tokenCap: 700, peaksPerFrame: 5, peakMinMagnitude: 0.0001,
  silenceThreshold: 0.001,
};

test("start-up: the core's thread default, the shell's version, the notice, then the tutorial", async () => {
  const page = await pages.open({
    storage: { kestralune_settings: JSON.stringify(SETTINGS) },
    setup: () => window.__fake.answer("plugin:app|version", "3.0.1"),
  });
  const calls = (await page.fakeCalls()).map((c) => c.cmd);
  for (const cmd of ["get_system_threads", "check_cache_rebuilt", "plugin:app|version"]) assert.ok(calls.includes(cmd), cmd);
  const settings = await until(page, () => {
    const s = JSON.parse(localStorage.getItem("kestralune_settings"));
    return s.maxThreads === 6 && s;
  });
  assert.deepEqual(settings.includedFormats, ["mp3", "flac"]);
  assert.equal(await text(page, ".titlebar-version"), "V3.0.1");
  assert.equal(await text(page, ".sidebar-footer"), "CORE BUILD v3.0.1 (STABLE)");
  for (const [key, value] of [["kestralune_transfer_tags", "true"], ["kestralune_cleanup_method", "None"], ["kestralune_protect_album_integrity", "false"]])
    assert.equal(await stored(page, key), value, key);

  // The notice first; the tutorial waits behind it. Acknowledged unticked, nothing is stored.
  assert.match(await text(page, "#sys-requirements"), /compatible with \*\*Debian 12 and newer\*\*\./);
  assert.equal(await exists(page, "#tutorial-tip"), false);
  await page.click("text=Acknowledge & Continue");
  assert.equal(await stored(page, "kestralune_hide_sys_requirements"), null);

  // Step 1 sits beside the add button; step 2 has no target before a scan.
  await page.waitForSelector("#tutorial-tip.anchored");
  assert.match(await text(page, "#tutorial-tip"), /Start by adding workspace folders.*1 \/ 3/);
  assert.equal(await page.$eval("#tutorial-add-folder", (e) => e.style.outline), "rgb(55, 138, 221) solid 2px");
  assert.equal(await tipGap(page, "#tutorial-add-folder"), 20);
  await page.click("text=Next →");
  await page.waitForSelector("#tutorial-tip.free");
  assert.equal(await page.$eval("#tutorial-add-folder", (e) => e.style.outline), "");
  assert.deepEqual(await coveredByTip(page), []);
  await page.click("text=Next →");
  assert.match(await text(page, "#tutorial-tip"), /Use the action panel.*3 \/ 3/);
  await page.click("text=Done");
  assert.equal(await exists(page, "#tutorial-tip"), false);
  assert.equal(await stored(page, "kestralune_tutorial_done"), "true");

  // Next start: the notice again (not hidden), no tutorial.
  await page.reload();
  await page.waitForSelector("#sys-requirements");
  await page.locator("#sys-requirements input[type=checkbox]").check();
  await page.click("text=Acknowledge & Continue");
  assert.equal(await stored(page, "kestralune_hide_sys_requirements"), "true");
  await page.reload();
  await page.waitForSelector(".app");
  assert.equal(await exists(page, "#sys-requirements"), false);
  assert.equal(await exists(page, "#tutorial-tip"), false);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

// Step 2 used to sit centred over "Launch Scan", and after a scan over the status bars.
for (const width of [1100, 950]) {
  test(`${width} x 650: the tutorial's tip sits beside its target and over no control, before and after a scan`, async () => {
    const page = await pages.open({
      storage: { kestralune_hide_sys_requirements: "true" },
      viewport: { width, height: 650 },
      setup: (answer) => {
        window.__fake.hold("start_scan");
        window.__answer = answer;
      },
      setupArg: answerOf([[memberOf("/m/A/x.flac", 100), memberOf("/m/B/x.mp3", 96)], [memberOf("/m/A/y.flac", 100), memberOf("/m/B/y.mp3", 97)]]),
    });
    await page.waitForSelector("#tutorial-tip.anchored");
    assert.deepEqual(await coveredByTip(page), [], "step 1");
    await page.deliver("window-drag-drop", { paths: ["/m"], position: { x: 0, y: 0 } });
    await page.waitForSelector("#scan-settings");
    await page.click("text=Next →");
    await page.waitForSelector("#tutorial-tip.free");
    assert.deepEqual(await coveredByTip(page), [], "step 2 before a scan");

    await page.click("#launch-scan");
    await page.deliver("scan-progress", { phase: "Fingerprinting", totalFiles: 4, filesProcessed: 2, currentFile: "/m/A/x.flac", groupsFound: 0 });
    await page.tick(50);
    await until(page, () => document.querySelector("#scan-status-panel"));
    assert.deepEqual(await coveredByTip(page), [], "step 2 during the scan");
    await page.evaluate(() => window.__fake.release("start_scan", { value: window.__answer }));
    await page.waitForSelector("#tutorial-results-list");
    await page.tick(50);
    await page.waitForSelector("#tutorial-tip.anchored");
    assert.equal(await page.$eval("#tutorial-results-list", (e) => e.style.outline), "rgb(55, 138, 221) solid 2px");
    assert.deepEqual(await coveredByTip(page), [], "step 2 after the scan");
    await page.click("text=Next →");
    assert.ok((await tipGap(page, "#tutorial-action-buttons")) >= 20, "step 3 lies beside the quarantine button");
    assert.deepEqual(page.pageErrors, []);
    await page.context().close();
  });
}

// The tabs share one scrolling element: the manual used to open where the results were left.
test("each tab opens at its top", async () => {
  const groups = Array.from({ length: 6 }, (_, i) => [memberOf(`/m/A/${i}.flac`, 100), memberOf(`/m/B/${i}.mp3`, 96)]);
  const page = await resultsPage(pages, groups, { viewport: { width: 1100, height: 650 } });
  const scrolled = () => page.$eval("#tab-content", (e) => e.scrollTop);
  const toBottom = () => page.$eval("#tab-content", (e) => (e.scrollTop = e.scrollHeight));
  await toBottom();
  assert.ok((await scrolled()) > 500);
  for (const [tab, view] of [["manual", "#user-manual"], ["settings", "#settings-view"], ["compare", "#compare-view"], ["vault", "#vault-view"], ["scan", ".scan-workspace"]]) {
    await page.click(`#nav-${tab}`);
    await page.waitForSelector(view);
    assert.equal(await scrolled(), 0, tab);
    const [top, content] = await page.$$eval(`#tab-content, ${view}`, (es) => es.map((e) => e.getBoundingClientRect().top));
    assert.ok(content - top < 40, `${tab}: its top ${content - top} px below the content's`);
    await toBottom();
  }
  await page.context().close();
});

// A long path used to lose its end, the part that tells one file or folder from another.
// What shows of each row's path: whether it is cut, and whether its first and last
// characters are in view.
const pathEnds = (page, row) =>
  page.$$eval(row, (spans) => spans.map((span) => {
    const box = span.getBoundingClientRect();
    const node = (span.querySelector("bdi") ?? span).firstChild;
    const at = (i) => {
      const r = document.createRange();
      r.setStart(node, i);
      r.setEnd(node, i + 1);
      const c = r.getBoundingClientRect();
      return c.left >= box.left - 0.5 && c.right <= box.right + 0.5;
    };
    return { cut: span.scrollWidth > span.clientWidth, first: at(0), last: at(node.length - 1) };
  }));
const CUT_AT_START = { cut: true, first: false, last: true };

test("a path too long for its row shows its end: folders, result rows and the ledger", async () => {
  const long = "/media/user/External Drive/Music Library/Collections/Various Artists/Greatest Hits Vol 2";
  const page = await pages.open({ storage: { kestralune_hide_sys_requirements: "true", kestralune_tutorial_done: "true" } });
  await page.click(".sidebar-pin");
  await page.deliver("window-drag-drop", { paths: [long], position: { x: 0, y: 0 } });
  for (const row of [".folder-list .folder-path", ".drop-list .folder-path"]) {
    await page.waitForSelector(row);
    const [seen] = await pathEnds(page, row);
    if (!seen.cut) continue; // the drop zone's row may be wide enough for all of it
    assert.deepEqual(seen, CUT_AT_START, row);
  }
  await page.context().close();

  const file = (n) => `${long}/Disc 1 (Remastered Deluxe Edition, Bonus Tracks)/0${n} A Title Long Enough To Need Its Own Line.flac`;
  const results = await resultsPage(pages, [[memberOf(file(1), 100), memberOf(file(2), 95)]], { viewport: { width: 950, height: 650 } });
  assert.deepEqual(await pathEnds(results, ".member-path"), [CUT_AT_START, CUT_AT_START]);
  await results.click("#view-ledger");
  await results.waitForSelector(".ledger-path");
  assert.deepEqual(await pathEnds(results, ".ledger-path"), [CUT_AT_START, CUT_AT_START]);
  await results.click("#ledger-back");

  // The comparison's file search: each file's path and its group's pivot.
  const log = fs.readFileSync(path.join(here, "../fixtures/scan-log-before.json"), "utf8").replaceAll("/tmp/kestralune-fixture/Music", long);
  await results.click("#nav-compare");
  for (const slot of ["A", "B"]) {
    await results.evaluate(([p, v]) => (window.__fake.answer("plugin:dialog|open", p), window.__fake.answer("read_json_log", v)), [`/home/user/Desktop/${slot}.json`, log]);
    await results.click(`#log-slot-${slot}`);
    await results.waitForSelector(`#log-slot-${slot}.loaded`);
  }
  await results.click("#sub-tab-search");
  await results.waitForSelector(".file-card");
  for (const row of [".file-card-path", ".file-fact .diff-path"]) {
    const all = await pathEnds(results, row);
    assert.ok(all.some((seen) => seen.cut), `${row}: some path too long for its row`);
    for (const seen of all) assert.deepEqual(seen, seen.cut ? CUT_AT_START : { cut: false, first: true, last: true }, row);
  }
  await results.context().close();
});

test("skipping at step 1 hides the tutorial for good", async () => {
  const page = await pages.open({ storage: { kestralune_hide_sys_requirements: "true" } });
  await page.click(".tutorial-skip");
  assert.equal(await stored(page, "kestralune_tutorial_done"), "true");
  await page.reload();
  await page.waitForSelector(".app");
  assert.equal(await exists(page, "#tutorial-tip"), false);
  await page.context().close();
});

// A theme id with a space used to make adding the body class throw: a blank page.
for (const [stored_, bodyClass, background] of [
  ["neon night", "", "rgb(12, 12, 16)"],
  ["light", "light-theme", "rgb(244, 240, 230)"],
  ["zoozle", "zoozle-theme", "rgb(19, 19, 20)"],
]) {
  test(`a stored theme ${JSON.stringify(stored_)} shows its palette`, async () => {
    const page = await pages.open({ storage: { kestralune_theme: stored_, kestralune_hide_sys_requirements: "true" } });
    await page.waitForSelector("#drop-zone");
    assert.equal(await page.evaluate(() => document.body.className), bodyClass);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), background);
    assert.deepEqual(page.pageErrors, []);
    await page.context().close();
  });
}

test("settings: a corrupt stored value falls back to its default; 15 matching tokens migrate once", async () => {
  const page = await pages.open({
    storage: {
      kestralune_hide_sys_requirements: "true",
      kestralune_tutorial_done: "true",
      kestralune_settings: JSON.stringify({ ...SETTINGS, tokenCap: "abc", minMatchingTokens: 15 }),
    },
  });
  const s = await until(page, () => {
    const v = JSON.parse(localStorage.getItem("kestralune_settings"));
    return v.maxThreads === 6 && v;
  });
  assert.equal(s.tokenCap, 700);
  assert.equal(s.minMatchingTokens, 10);
  assert.ok(page.consoleMessages.some((m) => m.startsWith("Failed to parse saved settings")), page.consoleMessages.join("\n"));
  assert.equal(await stored(page, "kestralune_settings_migrated"), "true");

  // The user picks 15 again: it survives the next start.
  await page.evaluate(() => {
    const v = JSON.parse(localStorage.getItem("kestralune_settings"));
    localStorage.setItem("kestralune_settings", JSON.stringify({ ...v, minMatchingTokens: 15 }));
  });
  await page.reload();
  await page.waitForSelector(".app");
  await until(page, () => JSON.parse(localStorage.getItem("kestralune_settings")).maxThreads === 6);
  assert.equal(JSON.parse(await stored(page, "kestralune_settings")).minMatchingTokens, 15);
  await page.context().close();
});

test("the cache-rebuilt notice shows on the scan tab until dismissed", async () => {
  const page = await pages.open({
    storage: { kestralune_hide_sys_requirements: "true", kestralune_tutorial_done: "true" },
    setup: () => window.__fake.answer("check_cache_rebuilt", true),
  });
  await page.waitForSelector("#cache-rebuilt-notice");
  assert.match(await text(page, "#cache-rebuilt-notice"), /^Database Engine Upgraded: Acoustic fingerprint cache rebuilt successfully\.DISMISS$/);
  await page.click("#nav-manual");
  assert.equal(await exists(page, "#cache-rebuilt-notice"), false);
  await page.click("#nav-scan");
  await page.click("#cache-rebuilt-notice >> text=DISMISS");
  assert.equal(await exists(page, "#cache-rebuilt-notice"), false);
  await page.context().close();
});

test("failing start-up commands go to the console and the page goes on", async () => {
  const page = await pages.open({
    storage: { kestralune_hide_sys_requirements: "true", kestralune_tutorial_done: "true" },
    setup: () => {
      window.__fake.fail("get_system_threads", "no threads");
      window.__fake.fail("check_cache_rebuilt", "no flag");
    },
  });
  await until(page, () => document.querySelector("#drop-zone"));
  await page.waitForTimeout(50);
  assert.ok(page.consoleMessages.includes("Failed to fetch system threads: no threads"), page.consoleMessages.join("\n"));
  assert.ok(page.consoleMessages.includes("Failed to check cache rebuilt status: no flag"));
  assert.equal(JSON.parse(await stored(page, "kestralune_settings")).maxThreads, 4);
  await page.context().close();
});

test("the sidebar: tabs, pin, feedback link, folders", async () => {
  const page = await pages.open({
    storage: { kestralune_hide_sys_requirements: "true", kestralune_tutorial_done: "true", kestralune_quarantine_dir: "/media/disk/archive/quarantine/vault01" },
    setup: () => {
      window.__fake.answer("plugin:app|version", "2.1.20");
      window.__fake.answer("plugin:dialog|open", ["/music/a", "/music/b", "/music/a"]);
    },
  });
  const labels = await page.$$eval(".sidebar-nav .nav-button .fade", (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(labels, [
    "Scanner Workspace", "System Settings", "Compare Scans", "Quarantine Vault", "User Manual", "Send Feedback",
  ]);

  assert.equal(await page.getAttribute(".sidebar-pin", "title"), "Pin Sidebar (Lock on)");
  await page.click(".sidebar-pin");
  assert.equal(await page.getAttribute(".sidebar-pin", "title"), "Unpin Sidebar (Lock off)");
  assert.ok(await page.$eval(".sidebar", (e) => e.classList.contains("expanded")));

  // The mail link carries the application's version, with every space encoded.
  await page.click("#nav-feedback");
  const [mail] = await page.fakeCalls("open_url");
  assert.equal(mail.args.url, "mailto:feedback@kestralune.app?subject=Kestralune%20Feedback&body=Version%3A%202.1.20%20%0D%0AIssue%3A%20");

  // Picked folders are appended once each, in order.
  await page.click("#tutorial-add-folder");
  await until(page, () => document.querySelectorAll(".folder-list li .folder-path").length === 2);
  const [pick] = await page.fakeCalls("plugin:dialog|open");
  assert.deepEqual(pick.args, { title: "Select Folders to Scan", directory: true, multiple: true });
  await page.click("#tutorial-add-folder");
  await page.waitForTimeout(50);
  assert.deepEqual(await page.$$eval(".folder-list .folder-path", (es) => es.map((e) => e.textContent)), ["/music/a", "/music/b"]);
  assert.equal(await text(page, "#directory-count"), "2 Directories");
  await page.click('.folder-list li:first-child button[title="Remove folder"]');
  assert.deepEqual(await page.$$eval(".folder-list .folder-path", (es) => es.map((e) => e.textContent)), ["/music/b"]);

  // The vault tab: the title bar shows the shortened vault folder.
  await page.click("#nav-vault");
  assert.equal(await text(page, ".titlebar-vault-path"), "..." + "/media/disk/archive/quarantine/vault01".slice(-22));
  assert.equal(await page.getAttribute(".titlebar-vault-path", "title"), "/media/disk/archive/quarantine/vault01");
  await page.evaluate(() => window.__fake.answer("plugin:dialog|open", "/new/vault"));
  await page.click(".titlebar-vault-change");
  await until(page, () => document.querySelector(".titlebar-vault-path").textContent === "/new/vault");
  assert.equal(await stored(page, "kestralune_quarantine_dir"), "/new/vault");

  // The manual and its way back.
  await page.click("#nav-manual");
  const manual = await text(page, "#user-manual");
  for (const heading of ["1. Introduction to Kestralune", "2. Interface Themes & Layout", "Default Dark Theme (Default):",
    "3. Configuration Parameters & Default Thresholds", "4. Playback Engine & Control Operations", "100ms"])
    assert.ok(manual.includes(heading), heading);
  assert.ok(!manual.includes("Cyberpunk"));
  await page.click("#manual-get-started");
  assert.ok(await exists(page, "#drop-zone"));
  await page.context().close();
});
