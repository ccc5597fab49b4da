// The vault tab: the records with a missing file, the filter and the selection of shown
// rows, bulk restore with a failure, the clean dialog, the vault folder, and the export
// dialog through its phases.
import { test } from "node:test";
import assert from "node:assert/strict";
import { exists, pageTestSetup, text, until } from "./harness.mjs";
import { QUIET } from "./results-fixture.mjs";

const pages = pageTestSetup();

const RECORDS = [
  { originalPath: "/music/Rock/a.mp3", quarantinedPath: "/vault/music/Rock/a.mp3", fileName: "a.mp3", fileSize: 1536 },
  { originalPath: "/music/Jazz/b.flac", quarantinedPath: "/vault/music/Jazz/b.flac", fileName: "b.flac", fileSize: 1048576 },
  { originalPath: "/music/Rock/c.ogg", quarantinedPath: "/vault/music/Rock/c.ogg", fileName: "c.ogg", fileSize: 0 },
];

async function vaultPage(storage = {}) {
  const page = await pages.open({
    storage: { ...QUIET, ...storage },
    setup: (records) => {
      window.__fake.answer("get_quarantined_files", records);
      window.__fake.hold("restore_quarantined_file");
    },
    setupArg: RECORDS,
  });
  await page.click("#nav-vault");
  await page.waitForSelector(".vault-row");
  page.rows = () => page.$$eval(".vault-row", (rows) => rows.map((r) => [...r.querySelectorAll("td")].slice(1).map((td) => td.textContent)));
  // Releases the next restore as soon as it is sent (each is sent after the last one's answer).
  page.releaseNext = async (outcome) => {
    for (let i = 0; i < 200; i++) {
      const released = await page.evaluate((o) => {
        try {
          window.__fake.release("restore_quarantined_file", o);
          return true;
        } catch {
          return false;
        }
      }, outcome);
      if (released) return;
      await page.tick(5);
      await page.waitForTimeout(5);
    }
    throw new Error("no restore was sent");
  };
  return page;
}

test("records, sizes and a missing file; select-all and restore act on the shown rows; one failure of three", async () => {
  const page = await vaultPage();
  assert.deepEqual(await page.rows(), [
    ["a.mp3Source: /music/Rock/a.mp3", "1.5 KB", "Vaulted Backup"],
    ["b.flacSource: /music/Jazz/b.flac", "1 MB", "Vaulted Backup"],
    ["c.oggSource: /music/Rock/c.ogg", "0 Bytes", "File Missing"],
  ]);
  assert.equal(await page.getAttribute(".vault-status .badge.dup", "title"), "Backup file was manually deleted from vault directory in File Explorer");
  assert.deepEqual([await text(page, "#vault-count"), await text(page, "#vault-size"), await text(page, "#vault-reclaim")], ["3", "1 MB", "1 MB"]);

  // A hidden selected row does not tick select-all, and Restore Selected leaves it alone.
  await page.check('input[aria-label="Select b.flac"]');
  await page.fill("#vault-filter", "ROCK");
  assert.equal((await page.rows()).length, 2);
  assert.equal(await page.isChecked("#vault-select-all"), false);
  assert.equal(await exists(page, "#vault-selection"), false);
  await page.check("#vault-select-all");
  assert.equal(await text(page, "#vault-selected-count"), "2 Selected");
  await page.click("#vault-restore");
  assert.equal(await text(page, "#vault-restore"), "Bulk Restoring...");
  assert.ok(await page.isDisabled("#vault-select-all"));
  assert.match(await text(page, ".vault-row:first-child .vault-status"), /Restoring\.\.\./);
  await page.evaluate(() => window.__fake.release("restore_quarantined_file", { value: null }));
  await until(page, () => document.querySelector(".vault-row:nth-child(2) .vault-status").textContent === "Restoring...");
  await page.evaluate(() => window.__fake.release("restore_quarantined_file", { error: "Original location occupied" }));
  await until(page, () => window.__fake.calls.some((c) => c.cmd === "plugin:dialog|message"));
  const restored = (await page.fakeCalls("restore_quarantined_file")).map((c) => c.args.originalPath);
  assert.deepEqual(restored, ["/music/Rock/a.mp3", "/music/Rock/c.ogg"]);
  assert.equal((await page.fakeCalls("plugin:dialog|message"))[0].args.message, "Restoration Complete:\nSuccessfully restored: 1 file(s)\nFailures: 1");
  assert.ok(page.consoleMessages.includes("Failed to restore quarantined file: /music/Rock/c.ogg Original location occupied"));
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === "get_quarantined_files").length === 2);

  // Three selected, the middle one fails.
  await page.click("#vault-filter-clear");
  await page.check("#vault-select-all");
  assert.equal(await text(page, "#vault-selected-count"), "3 Selected");
  await page.click("#vault-restore");
  for (const outcome of [{ value: null }, { error: "boom" }, { value: null }]) await page.releaseNext(outcome);
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === "plugin:dialog|message").length === 2);
  assert.equal((await page.fakeCalls("plugin:dialog|message"))[1].args.message, "Restoration Complete:\nSuccessfully restored: 2 file(s)\nFailures: 1");
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("the clean dialog, the vault folder, and an empty vault", async () => {
  const page = await vaultPage({ kestralune_quarantine_dir: "/media/vault" });
  await page.click("#vault-clean");
  assert.match(await text(page, "#clean-dialog"), /remove database logs ONLY for files that you have already permanently deleted/);
  await page.evaluate(() => window.__fake.fail("clear_quarantine_database_records", "disk I/O error"));
  await page.click("#clean-confirm");
  await until(page, () => window.__fake.calls.some((c) => c.cmd === "clear_quarantine_database_records"));
  await page.waitForTimeout(50);
  assert.ok(await exists(page, "#clean-dialog"), "a failed clean keeps the dialog open");
  assert.ok(page.consoleMessages.includes("Failed to clear database records: disk I/O error"));
  await page.evaluate(() => {
    window.__fake.answer("clear_quarantine_database_records", null);
    window.__fake.answer("get_quarantined_files", []);
  });
  await page.click("#clean-confirm");
  await until(page, () => !document.querySelector("#clean-dialog"));
  await page.waitForSelector("#vault-empty");
  assert.equal(await text(page, "#vault-empty"), "[ Quarantine Vault is Empty ]");
  assert.ok(await page.isDisabled("#vault-clean"));
  // A stored vault folder opens even with no records.
  await page.click("#vault-open");
  await until(page, () => window.__fake.calls.some((c) => c.cmd === "open_url"));
  assert.deepEqual((await page.fakeCalls("open_url")).map((c) => c.args.url), ["/media/vault"]);
  await page.fill("#vault-filter", "zzz");
  await page.context().close();
});

test("the export dialog: its checks, then scanning, copying, the core's last phase and Done; a failure returns the form", async () => {
  const page = await vaultPage();
  await page.evaluate(() => window.__fake.hold("export_directory"));
  await page.click("#vault-export");
  await page.waitForSelector("#export-dialog");
  assert.equal(await page.inputValue("#export-source"), "/music/Rock");
  await page.click("#export-start");
  assert.equal(await text(page, "#export-error"), "⚠️ ERROR: Please select an export destination.");
  await page.evaluate(() => window.__fake.answer("plugin:dialog|open", "/music/Rock/usb-copy"));
  await page.click("#export-target-browse");
  await until(page, () => document.querySelector("#export-target").value === "/music/Rock/usb-copy");
  assert.equal(await exists(page, "#export-error"), false, "the pick answered what the error asked for");
  assert.deepEqual((await page.fakeCalls("plugin:dialog|open")).at(-1).args, { title: "Select Destination Export Drive or Folder", directory: true, multiple: false });
  await page.click("#export-start");
  assert.equal(await text(page, "#export-error"), "⚠️ ERROR: The export destination cannot be the source folder or lie inside it.");
  assert.deepEqual(await page.fakeCalls("export_directory"), []);

  await page.evaluate(() => window.__fake.answer("plugin:dialog|open", "/media/usb"));
  await page.click("#export-target-browse");
  await until(page, () => document.querySelector("#export-target").value === "/media/usb");
  // Every mode keeps the tree below the source; "flat" only puts it in the target itself.
  assert.match(await page.$eval('input[name="export-mode"][value="flat"]', (i) => i.parentElement.textContent), /^📄 Folder tree in target root \(/);
  await page.check('input[name="export-mode"][value="flat"]');
  await page.click("#export-start");
  assert.equal(await exists(page, "#export-error"), false);
  assert.equal(await text(page, "#export-phase"), "Phase: Initializing...");
  assert.equal(await exists(page, "#export-close"), false, "no close button while it runs");
  assert.deepEqual((await page.fakeCalls("export_directory"))[0].args, { sourceDir: "/music/Rock", targetDir: "/media/usb", structureMode: "flat" });
  const ev = (filesCopied, totalFiles, currentFile, phase) => page.deliver("export-progress", { filesCopied, totalFiles, currentFile, phase });
  await ev(0, 0, "Scanning directory...", "scanning");
  assert.equal(await text(page, "#export-percent"), "0%");
  await ev(1, 3, "a.mp3", "copying");
  await until(page, () => document.querySelector("#export-phase").textContent === "Phase: copying");
  assert.deepEqual([await text(page, "#export-phase"), await text(page, "#export-percent"), await text(page, "#export-count"), await text(page, "#export-current")],
    ["Phase: copying", "33%", "Processed Files: 1 / 3", "Active copy: a.mp3"]);
  assert.equal(await exists(page, "#export-done"), false);
  // The core's own last event ends the dialog, before and without the answer.
  await ev(3, 3, "Export finished successfully!", "complete");
  await page.waitForSelector("#export-done");
  assert.equal(await text(page, "#export-percent"), "100%");
  await page.evaluate(() => window.__fake.release("export_directory", { value: null }));
  await page.waitForTimeout(20);
  assert.equal(await text(page, "#export-count"), "Processed Files: 3 / 3");
  await page.click("#export-done");
  assert.equal(await exists(page, "#export-dialog"), false);

  // Opened again: the form starts afresh; a failing export shows its text and the form.
  await page.click("#vault-export");
  assert.equal(await page.inputValue("#export-target"), "");
  await page.evaluate(() => window.__fake.fail("export_directory", "Failed to create export root: File exists"));
  await page.click("#export-target-browse");
  await until(page, () => document.querySelector("#export-target").value === "/media/usb");
  await page.click("#export-start");
  await page.waitForSelector("#export-error");
  assert.equal(await text(page, "#export-error"), "⚠️ ERROR: Failed to create export root: File exists");
  assert.ok(await exists(page, "#export-start"));
  assert.ok(await exists(page, "#export-close"));
  assert.ok(page.consoleMessages.some((m) => m.startsWith("Export failed:")));
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

// The bar had no state class, so its fill had no colour in any theme.
for (const theme of ["default-dark", "light"]) {
  test(`${theme}: the export's progress bar fills while it copies and when it is done; the modes in the accent`, async () => {
    const page = await vaultPage({ kestralune_theme: theme });
    await page.evaluate(() => {
      window.__fake.hold("export_directory");
      window.__fake.answer("plugin:dialog|open", "/media/usb");
    });
    await page.click("#vault-export");
    // The modes' radio buttons are in the theme's accent, like the other controls.
    const [radio, accent] = await page.$eval('input[name="export-mode"]', (r) => [getComputedStyle(r).accentColor, getComputedStyle(document.body).getPropertyValue("--neon-cyan").trim()]);
    assert.equal(radio, await page.evaluate((c) => { const e = document.createElement("i"); e.style.color = c; document.body.append(e); const v = getComputedStyle(e).color; e.remove(); return v; }, accent));
    await page.click("#export-target-browse");
    await until(page, () => document.querySelector("#export-target").value === "/media/usb");
    await page.click("#export-start");
    // The filled part's colour at its middle, against the empty track's.
    // Once its width has moved to what it shows (a transition, on real time).
    const fill = async (percent) => {
      await until(page, (p) => {
        const f = document.querySelector(".export-running .stage-fill");
        return Math.round((f.getBoundingClientRect().width / f.parentElement.getBoundingClientRect().width) * 100) === p;
      }, percent);
      return page.$eval(".export-running .stage-fill", (f) => {
        const s = getComputedStyle(f);
        return { width: Math.round((f.getBoundingClientRect().width / f.parentElement.getBoundingClientRect().width) * 100), painted: s.backgroundImage !== "none" || s.backgroundColor !== "rgba(0, 0, 0, 0)" };
      });
    };
    await page.deliver("export-progress", { filesCopied: 1, totalFiles: 2, currentFile: "a.mp3", phase: "copying" });
    assert.deepEqual(await fill(50), { width: 50, painted: true });
    await page.deliver("export-progress", { filesCopied: 2, totalFiles: 2, currentFile: "Export finished successfully!", phase: "complete" });
    await page.waitForSelector("#export-done");
    assert.deepEqual(await fill(100), { width: 100, painted: true });
    await page.context().close();
  });
}

// Ticking a row used to insert the selection bar above the table: every row moved down
// and the next click hit another row.
test("ticking rows keeps every row where it was; the filter field is a field like the others", async () => {
  const many = Array.from({ length: 12 }, (_, i) => ({
    originalPath: `/music/Rock/${i}.mp3`, quarantinedPath: `/vault/music/Rock/${i}.mp3`, fileName: `${i}.mp3`, fileSize: 2048,
  }));
  const page = await pages.open({ storage: QUIET, setup: (r) => window.__fake.answer("get_quarantined_files", r), setupArg: many });
  await page.click("#nav-vault");
  await page.waitForSelector(".vault-row");
  const tops = () => page.$$eval(".vault-row", (rows) => rows.map((r) => Math.round(r.getBoundingClientRect().top)));
  const before = await tops();
  const second = await page.$eval('input[aria-label="Select 1.mp3"]', (c) => {
    const r = c.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.check('input[aria-label="Select 0.mp3"]');
  await page.waitForSelector("#vault-selection");
  assert.deepEqual(await tops(), before);
  // The next click where the second row was ticks the second row.
  await page.mouse.click(second.x, second.y);
  assert.equal(await text(page, "#vault-selected-count"), "2 Selected");
  assert.ok(await page.isChecked('input[aria-label="Select 1.mp3"]'));
  // The bar stays in view while the rows scroll, and no row shows below it.
  const bar = await page.$eval("#vault-selection", (b) => b.getBoundingClientRect().bottom);
  assert.ok(bar <= 650, `the bar ends at ${bar}`);
  const below = await page.evaluate((y) => [...Array(8).keys()].map((i) => (document.elementFromPoint(300, y + 1 + i * 5)?.closest(".vault-row") ? "a row" : null)), bar);
  assert.deepEqual(below.filter((r) => r !== null), [], "a row below the bar");

  const look = (sel) => page.$eval(sel, (e) => {
    const s = getComputedStyle(e);
    return { border: s.borderTopColor, radius: s.borderTopLeftRadius, background: s.backgroundColor, padding: s.padding, font: s.fontSize };
  });
  const height = await page.$eval("#vault-filter", (e) => e.getBoundingClientRect().height);
  assert.ok(height >= 30, `${height} px`);
  const filter = await look("#vault-filter");
  await page.click("#nav-settings");
  assert.deepEqual(filter, await look("#vault-dir"));
  await page.context().close();
});
