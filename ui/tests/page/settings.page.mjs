// The settings tab: every control and the key it writes, Reset Defaults, Clear Cache
// with its question, and the manual update check.
import { test } from "node:test";
import assert from "node:assert/strict";
import { exists, pageTestSetup, stored, text, until } from "./harness.mjs";

const QUIET = { kestralune_hide_sys_requirements: "true", kestralune_tutorial_done: "true" };
const pages = pageTestSetup();

async function settingsPage(opts = {}) {
  const page = await pages.open({ storage: { ...QUIET, ...opts.storage }, setup: opts.setup, clock: false });
  await page.click("#nav-settings");
  await page.waitForSelector("#settings-view");
  page.settings = () => page.evaluate(() => JSON.parse(localStorage.getItem("kestralune_settings")));
  return page;
}

// A range input moved the way a user's drag ends: its value, then the input event.
const slide = (page, css, value) =>
  page.$eval(css, (el, v) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, String(v));
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }, value);

test("every control writes its key", async () => {
  const page = await settingsPage({ setup: () => window.__fake.answer("plugin:dialog|open", "/media/backup/Vault") });
  assert.match(await text(page, "#settings-view"), /^SYSTEM SETTINGSSystem RequirementsVisual UI ThemeChange the interface aesthetics\./);

  // Themes: the body class follows and the pick is stored.
  assert.deepEqual(await page.$$eval(".theme-option", (bs) => bs.map((b) => b.textContent)),
    ["Default Dark", "Light Studio", "Cyberpunk", "Macaw", "Zoozle Dark"]);
  for (const [id, cls] of [["light", "light-theme"], ["zoozle", "zoozle-theme"], ["default-dark", ""]]) {
    await page.click(`.theme-option[data-theme="${id}"]`);
    assert.equal(await page.evaluate(() => document.body.className), cls);
    assert.equal(await stored(page, "kestralune_theme"), id);
    assert.equal(await page.$eval(".theme-option.active", (b) => b.dataset.theme), id);
  }

  await page.click("#transfer-tags");
  assert.equal(await stored(page, "kestralune_transfer_tags"), "false");
  await page.click("#transfer-tags");
  assert.equal(await stored(page, "kestralune_transfer_tags"), "true");

  // On by default; off stores "true" under the hide key, on again removes it.
  assert.equal(await page.isChecked("#confirm-quarantine"), true);
  await page.click("#confirm-quarantine");
  assert.equal(await stored(page, "kestralune-hide-quarantine-warning"), "true");
  await page.click("#confirm-quarantine");
  assert.equal(await stored(page, "kestralune-hide-quarantine-warning"), null);

  assert.deepEqual(await page.$$eval("#cleanup-method option", (os) => os.map((o) => [o.value, o.textContent])), [
    ["None", "Move to Quarantine Vault (Standard Deletion)"],
    ["Auto", "Replace with Link (Automatic Hybrid - Hardlink or Symlink)"],
    ["Hardlink", "Replace with Hardlink (Requires same drive partition)"],
    ["Symlink", "Replace with Relative Symbolic Link"],
  ]);
  await page.selectOption("#cleanup-method", "Symlink");
  assert.equal(await stored(page, "kestralune_cleanup_method"), "Symlink");

  assert.equal(await page.inputValue("#vault-dir"), "No vault path configured");
  assert.equal(await text(page, "#vault-change"), "Configure");
  await page.click("#vault-change");
  await until(page, () => localStorage.getItem("kestralune_quarantine_dir") === "/media/backup/Vault");
  assert.deepEqual((await page.fakeCalls("plugin:dialog|open"))[0].args,
    { title: "Select or Create Safety Quarantine Folder", multiple: false, directory: true });
  assert.equal(await page.inputValue("#vault-dir"), "/media/backup/Vault");
  assert.equal(await text(page, "#vault-change"), "Change");

  // The sliders: each replaces its one key of the stored settings.
  const before = await page.settings();
  assert.equal(await page.$eval("#max-threads", (e) => e.max), "8");
  const moves = [
    ["#similarity-threshold", 35, "similarityThreshold", "35%"],
    ["#max-threads", 3, "maxThreads", "3"],
    ["#min-matching-tokens", 22, "minMatchingTokens", "22"],
    ["#max-duration-difference", 12, "maxDurationDifferencePct", "12%"],
    ["#min-duration", 45, "minDurationSeconds", "45s"],
  ];
  const expected = { ...before };
  for (const [css, value, key, shown] of moves) {
    await slide(page, css, value);
    expected[key] = value;
    assert.deepEqual(await page.settings(), expected, key);
    assert.equal(await text(page, `${css}-value`), shown);
  }
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("Reset Defaults with the core's answer, then without it", async () => {
  const edited = {
    similarityThreshold: 60, minMatchingTokens: 30, maxDurationDifferencePct: 40, minDurationSeconds: 100, maxThreads: 2,
    includedFormats: ["flac"], maxDurationSeconds: 900, tokenCap: 100, peaksPerFrame: 2, peakMinMagnitude: 0.5, silenceThreshold: 0.2,
  };
  const page = await settingsPage({ storage: { kestralune_settings: JSON.stringify(edited) } });
  const defaults = {
    similarityThreshold: 20, minMatchingTokens: 10, maxDurationDifferencePct: 5, minDurationSeconds: 10,
    tokenCap: 700, peaksPerFrame: 5, peakMinMagnitude: 0.0001, silenceThreshold: 0.001,
  };
  await page.click("#reset-defaults");
  const reset = await until(page, () => JSON.parse(localStorage.getItem("kestralune_settings")).tokenCap === 700 &&
    JSON.parse(localStorage.getItem("kestralune_settings")));
  assert.deepEqual(reset.includedFormats, ["mp3", "flac", "wav", "ape", "m4a", "aac", "ogg"]);
  assert.deepEqual({ ...reset, includedFormats: undefined, maxDurationSeconds: undefined },
    { ...defaults, maxThreads: 6, includedFormats: undefined, maxDurationSeconds: undefined });

  await page.context().close();

  // Without the core: 4 threads, the formats and the length limit stay.
  const offline = await settingsPage({
    storage: { kestralune_settings: JSON.stringify(edited) },
    setup: () => window.__fake.fail("get_system_threads", "no answer"),
  });
  await offline.click("#reset-defaults");
  const fallback = await until(offline, () => JSON.parse(localStorage.getItem("kestralune_settings")).tokenCap === 700 &&
    JSON.parse(localStorage.getItem("kestralune_settings")));
  assert.deepEqual(fallback, { ...defaults, maxThreads: 4, includedFormats: ["flac"], maxDurationSeconds: 900 });
  assert.ok(offline.consoleMessages.some((m) => m.startsWith("Failed to fetch system threads for reset:")), offline.consoleMessages.join("\n"));
  assert.ok(offline.consoleMessages.some((m) => m.startsWith("Failed to fetch system threads:")));
  // The slider keeps its first maximum when the core does not answer.
  assert.equal(await offline.$eval("#max-threads", (e) => e.max), "16");
  await offline.context().close();
});

test("Clear Cache: the question, No does nothing, Yes clears and says so, a failure shows the core's text", async () => {
  const page = await settingsPage();
  const QUESTION = {
    message: "Warning: Clearing the cache will delete all processed audio fingerprints. Subsequent scans will require re-decoding all files, which will increase scan time. Do you want to proceed?",
    title: "Flush Fingerprint Cache",
    kind: "warning",
  };
  await page.evaluate(() => window.__fake.answer("plugin:dialog|ask", false));
  await page.click("#clear-cache");
  await until(page, () => window.__fake.calls.some((c) => c.cmd === "plugin:dialog|ask"));
  assert.deepEqual((await page.fakeCalls("plugin:dialog|ask"))[0].args, QUESTION);
  // Nothing follows a No.
  await page.waitForTimeout(200);
  assert.deepEqual(await page.fakeCalls("clear_cache"), []);
  assert.deepEqual(await page.fakeCalls("plugin:dialog|message"), []);

  await page.evaluate(() => window.__fake.answer("plugin:dialog|ask", true));
  await page.click("#clear-cache");
  await until(page, () => window.__fake.calls.some((c) => c.cmd === "plugin:dialog|message"));
  assert.equal((await page.fakeCalls("clear_cache")).length, 1);
  assert.deepEqual((await page.fakeCalls("plugin:dialog|message"))[0].args,
    { message: "Fingerprint cache cleared successfully!", title: "Success", kind: "info" });

  await page.evaluate(() => window.__fake.fail("clear_cache", "Failed to clear cache: database is locked"));
  await page.click("#clear-cache");
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === "plugin:dialog|message").length === 2);
  assert.deepEqual((await page.fakeCalls("plugin:dialog|message"))[1].args,
    { message: "Failed to clear cache: Failed to clear cache: database is locked", title: "Error", kind: "error" });
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("Check Now: busy, then up to date, an error with its text, or the modal with the offered update", async () => {
  const page = await settingsPage({ setup: () => window.__fake.answer("plugin:app|version", "2.1.20") });
  assert.match(await text(page, "#settings-view"), /Application UpdatesBuild v2\.1\.20/);
  assert.equal(await text(page, "#update-status"), "Auto-check active in background");

  await page.evaluate(() => window.__fake.hold("plugin:updater|check"));
  await page.click("#check-now");
  await page.waitForSelector("#check-now[disabled]");
  assert.equal(await text(page, "#check-now"), "Checking...");
  assert.equal(await text(page, "#update-status"), "Contacting server...");
  await page.evaluate(() => window.__fake.release("plugin:updater|check", { value: null }));
  await page.waitForSelector("#check-now:not([disabled])");
  assert.equal(await text(page, "#update-status"), "✔ App is up to date");
  assert.equal(await text(page, "#check-now"), "Check Now");

  await page.evaluate(() => window.__fake.fail("plugin:updater|check", "Failed to check for updates: Could not resolve host"));
  await page.click("#check-now");
  await until(page, () => document.querySelector("#update-status").textContent.startsWith("⚠"));
  assert.equal(await text(page, "#update-status"), "⚠ Failed to check for updates: Could not resolve host");
  assert.equal(await page.getAttribute("#update-status", "title"), "Failed to check for updates: Could not resolve host");
  assert.ok(page.consoleMessages.some((m) => m.startsWith("Manual update check failed:")));
  await page.evaluate(() => window.__fake.fail("plugin:updater|check", ""));
  await page.click("#check-now");
  await until(page, () => document.querySelector("#update-status").textContent === "⚠ Server could not be reached");
  assert.equal(await exists(page, "#update-modal"), false);

  await page.evaluate(() => window.__fake.answer("plugin:updater|check",
    { currentVersion: "2.1.20", version: "2.2.0", body: "- FIXED: faster scans", date: null }));
  await page.click("#check-now");
  await page.waitForSelector("#update-modal");
  assert.equal(await text(page, "#update-status"), "✦ New build detected - deploying...");
  assert.equal(await text(page, "#update-available"), "v2.2.0");
  // The real modal: no simulation once it is deployed.
  assert.equal(await exists(page, "#update-modal .update-simulated"), false);
  await page.click("text=Postpone");
  assert.equal(await exists(page, "#update-modal"), false);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});
