// The update modal: an update offered by the silent check at start, its download and
// install as the shell reports them, the restart and its failure, and the demonstration
// on the page's clock.
import { test } from "node:test";
import assert from "node:assert/strict";
import { exists, pageTestSetup, text, until } from "./harness.mjs";

const QUIET = { kestralune_hide_sys_requirements: "true", kestralune_tutorial_done: "true" };
const OFFER = {
  currentVersion: "2.1.20",
  version: "2.2.0",
  body: "Kestralune 2.2.0\n- FIXED: scans of network shares\n- ENHANCED: faster grouping",
  date: "2026-01-02T03:04:05Z",
};
const pages = pageTestSetup();

// A page whose silent check at start offers OFFER; the download and the restart wait for the test.
async function offeredPage() {
  const page = await pages.open({
    storage: QUIET,
    setupArg: OFFER,
    setup: (offer) => {
      window.__fake.answer("plugin:updater|check", offer);
      window.__fake.hold("plugin:updater|download_and_install");
      window.__fake.hold("plugin:process|restart");
    },
  });
  await page.waitForSelector("#update-modal");
  page.progress = async () => ({
    message: await text(page, "#update-message"),
    percent: await text(page, "#update-percent"),
    bar: await page.$eval("#update-modal .stage-fill", (e) => e.style.width),
    sizes: (await exists(page, "#update-sizes")) ? await text(page, "#update-sizes") : null,
  });
  // The page renders a report a moment after it arrives: waits for what is expected.
  page.progressIs = async (expected) => {
    const end = Date.now() + 5000;
    let shown;
    do shown = await page.progress();
    while (Date.now() < end && !Object.entries(expected).every(([k, v]) => shown[k] === v));
    assert.deepEqual(shown, { ...shown, ...expected });
  };
  page.report = (r) => page.deliver("update-download-progress", r);
  page.buttons = () => page.$$eval("#update-modal button", (bs) => bs.map((b) => b.textContent));
  return page;
}

test("an update offered at start: notes, download with its percent, install, restart after 1.5 s", async () => {
  const page = await offeredPage();
  assert.equal(await text(page, "#update-modal h2"), "Critical Software Update");
  assert.equal(await text(page, "#update-modal .modal-subtitle"), "A new core build is ready for deployment");
  assert.equal(await text(page, "#update-installed"), "v2.1.20");
  assert.equal(await text(page, "#update-available"), "v2.2.0");
  assert.deepEqual(await page.$$eval(".update-notes > *", (ls) => ls.map((l) => l.textContent)), [
    "RELEASE_MANIFEST_LOG", "Kestralune 2.2.0", "• FIXED: scans of network shares", "• ENHANCED: faster grouping",
  ]);
  assert.deepEqual(await page.buttons(), ["Postpone", "Deploy Upgrade"]);

  await page.click("#deploy-upgrade");
  await page.waitForSelector("#update-message");
  await page.progressIs({ message: "[ NEGOTIATING VERIFICATION TOKENS ]", percent: "0%", bar: "0%", sizes: null });
  // While it installs there is no way to close the modal.
  assert.deepEqual(await page.buttons(), []);
  assert.equal((await page.fakeCalls("plugin:updater|download_and_install")).length, 1);

  await page.report({ event: "Started", data: { contentLength: 2048 } });
  await page.progressIs({ message: "[ CONNECTED - RETRIEVING ARCHIVE ]" });
  await page.report({ event: "Progress", data: { chunkLength: 512 } });
  await page.progressIs({
    message: "[ DOWNLOADING PACKAGE - 25% ]", percent: "25%", bar: "25%", sizes: "512 Bytes / 2 KB COMPRESSED",
  });
  // The server sent more than it announced: the bar stops at its end.
  await page.report({ event: "Progress", data: { chunkLength: 4096 } });
  await page.progressIs({
    message: "[ DOWNLOADING PACKAGE - 100% ]", percent: "100%", bar: "100%", sizes: "4.5 KB / 2 KB COMPRESSED",
  });
  await page.report({ event: "Finished" });
  await page.progressIs({ message: "[ INSTALLING - DEPLOYING BINARIES ]" });

  await page.evaluate(() => window.__fake.release("plugin:updater|download_and_install", { value: null }));
  await until(page, () => document.querySelector("#update-modal h2").textContent === "System Upgrade Complete");
  assert.equal(await text(page, "#update-modal .modal-subtitle"), "Deployment successful");
  await page.progressIs({ message: "[ INSTALLATION COMPLETE - REBOOTING APPLICATION ]" });
  assert.deepEqual(await page.buttons(), []);

  await page.tick(1499);
  assert.deepEqual(await page.fakeCalls("plugin:process|restart"), []);
  await page.tick(1);
  await until(page, () => window.__fake.calls.some((c) => c.cmd === "plugin:process|restart"));

  // A restart that fails used to leave the modal with no button at all.
  await page.evaluate(() => window.__fake.release("plugin:process|restart", { error: "restart refused" }));
  await page.waitForSelector("#update-error");
  assert.equal(await text(page, "#update-error"),
    "⚠ Installation completed but failed to relaunch application automatically. Please close and reopen Kestralune manually.");
  assert.ok(page.consoleMessages.some((m) => m.startsWith("Failed to relaunch application automatically:")));
  assert.deepEqual(await page.buttons(), ["Close"]);
  await page.click("#update-close");
  assert.equal(await exists(page, "#update-modal"), false);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("an unknown size shows the bytes received; a failed install brings the buttons back with its text", async () => {
  const page = await offeredPage();
  await page.click("#deploy-upgrade");
  await page.report({ event: "Started", data: {} });
  await page.report({ event: "Progress", data: { chunkLength: 1536 } });
  await page.report({ event: "Progress", data: { chunkLength: 1536 } });
  await page.progressIs({ message: "[ DOWNLOADING PACKAGE - 3 KB ]", percent: "0%", bar: "0%", sizes: null });

  await page.evaluate(() => window.__fake.release("plugin:updater|download_and_install",
    { error: "Failed to verify update: the signature does not match the package" }));
  await page.waitForSelector("#update-error");
  assert.equal(await text(page, "#update-error"), "⚠ Failed to verify update: the signature does not match the package");
  assert.deepEqual(await page.buttons(), ["Postpone", "Deploy Upgrade"]);
  assert.equal(await text(page, "#update-modal h2"), "Critical Software Update");
  assert.ok(page.consoleMessages.some((m) => m.startsWith("Update download & installation error:")));

  // Again, failing without a text: the network sentence.
  await page.click("#deploy-upgrade");
  assert.equal(await exists(page, "#update-error"), false);
  await page.evaluate(() => window.__fake.release("plugin:updater|download_and_install", { error: "" }));
  await page.waitForSelector("#update-error");
  assert.equal(await text(page, "#update-error"),
    "⚠ Unknown network error during installation. Please check your internet connection.");
  await page.click("text=Postpone");
  assert.equal(await exists(page, "#update-modal"), false);
  assert.deepEqual(await page.fakeCalls("plugin:process|restart"), []);
  await page.context().close();
});

test("a failed silent check only goes to the console", async () => {
  const page = await pages.open({ storage: QUIET, setup: () => window.__fake.fail("plugin:updater|check", "Failed to check for updates: offline") });
  await until(page, () => window.__fake.calls.some((c) => c.cmd === "plugin:updater|check"));
  await page.waitForTimeout(100);
  assert.equal(await exists(page, "#update-modal"), false);
  assert.ok(page.consoleMessages.some((m) => m.startsWith("Silent background update check failed:")), page.consoleMessages.join("\n"));
  await page.context().close();
});

test("the demonstration on the page's clock: stages every 200 ms, success a second after 100 %, nothing installed", async () => {
  // Each step grows by 2 + 0.5 × 8 = 6.
  const page = await pages.open({ storage: QUIET, setup: () => (Math.random = () => 0.5) });
  await page.click("#nav-settings");
  await page.click("#demo-update");
  await page.waitForSelector("#update-modal");
  assert.equal(await text(page, "#update-installed"), "v1.0.220");
  assert.equal(await text(page, "#update-available"), "v1.1.0");
  const notes = await page.$$eval(".update-note", (ls) => ls.map((l) => l.textContent));
  assert.deepEqual(notes.map((n) => n.split(":")[0]), ["• OVERHAUL", "• FIXED", "• ENHANCED", "• SECURITY", "• STABILITY"]);

  await page.click("#deploy-upgrade");
  await page.waitForSelector("#update-message");
  const seen = [];
  for (let step = 1; step <= 17; step++) {
    await page.tick(200);
    const t = step * 6;
    const expected = t >= 100 ? 100 : t;
    await until(page, (p) => document.querySelector("#update-percent").textContent === `${p}%`, expected);
    seen.push([await text(page, "#update-percent"), await text(page, "#update-message"), await text(page, "#update-sizes")]);
  }
  const stage = (i) => seen[i][1];
  assert.deepEqual([stage(0), stage(1)], ["[ ESTABLISHING SECURE TUNNEL ]", "[ ESTABLISHING SECURE TUNNEL ]"]);
  assert.equal(stage(2), "[ DOWNLOADING PACKAGE - 18% ]");
  assert.equal(stage(9), "[ DOWNLOADING PACKAGE - 60% ]");
  assert.equal(stage(10), "[ DECRYPTION & CHECKSUM VERIFICATION ]");
  assert.equal(stage(13), "[ DECRYPTION & CHECKSUM VERIFICATION ]");
  assert.equal(stage(14), "[ OVERWRITING PACKAGES NATIVELY ]");
  assert.equal(stage(15), "[ RELAUNCHING SYSTEM HOOKS ]");
  assert.equal(stage(16), "[ UPGRADE SUCCESSFUL - STANDBY FOR RELAUNCH ]");
  assert.equal(seen[4][2], "13.8 MB / 46 MB COMPRESSED");
  assert.equal(seen[16][2], "46 MB / 46 MB COMPRESSED");

  // The timer has stopped; a second later the modal shows success.
  assert.equal(await text(page, "#update-modal h2"), "Critical Software Update");
  await page.tick(999);
  assert.equal(await text(page, "#update-modal h2"), "Critical Software Update");
  await page.tick(1);
  await until(page, () => document.querySelector("#update-modal h2").textContent === "System Upgrade Complete");
  assert.equal(await text(page, ".update-simulated"), "✔ SIMULATION SUCCESSFUL. PRESS CLOSE TO RETURN TO WORKSPACE.");
  await page.tick(5000);
  assert.equal(await text(page, "#update-percent"), "100%");
  await page.click("text=Close Simulation");
  assert.equal(await exists(page, "#update-modal"), false);

  // Nothing was downloaded, installed or restarted.
  const calls = (await page.fakeCalls()).map((c) => c.cmd);
  assert.ok(!calls.includes("plugin:updater|download_and_install") && !calls.includes("plugin:process|restart"), calls.join());
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});
