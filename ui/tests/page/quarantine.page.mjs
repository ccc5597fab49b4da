// The quarantine flow from the results: the warning and its box, the survivor check, the
// tag transfer, the moves in order and the groups that are left.
import { test } from "node:test";
import assert from "node:assert/strict";
import { exists, pageTestSetup, stored, text, until } from "./harness.mjs";
import { bare, memberOf, resultsPage, rich, tick, ticks } from "./results-fixture.mjs";

const pages = pageTestSetup();

const GROUPS = [
  [memberOf("/music/A/keep.flac", 100, bare), memberOf("/music/B/rich.mp3", 95, rich)],
  [memberOf("/music/C/one.flac", 100), memberOf("/music/C/two.mp3", 96), memberOf("/music/D/three.ogg", 92)],
];
const KEY = "kestralune-hide-quarantine-warning";

test("the warning's box counts only on Proceed; then the run moves the selection and prunes the groups", async () => {
  const page = await resultsPage(pages, GROUPS, {
    storage: { kestralune_quarantine_dir: "/vault", kestralune_cleanup_method: "Auto" },
  });
  assert.deepEqual(await ticks(page), ["keep.flac", "*rich.mp3", "one.flac", "*two.mp3", "*three.ogg"]);

  // Ticked and cancelled: nothing stored, and the next quarantine asks again.
  await page.click("#tutorial-action-buttons");
  await page.waitForSelector("#quarantine-warning");
  assert.match(await text(page, "#quarantine-warning"), /Safety Quarantine Alert.*Please review these important details/s);
  await page.check("#quarantine-warning-hide");
  await page.click("#quarantine-warning-cancel");
  assert.equal(await exists(page, "#quarantine-warning"), false);
  assert.equal(await stored(page, KEY), null);
  await page.click("#tutorial-action-buttons");
  await page.waitForSelector("#quarantine-warning");
  assert.equal(await page.isChecked("#quarantine-warning-hide"), false);
  await page.click("#quarantine-warning-cancel");

  // A group with every member ticked stops the run before anything moves.
  await tick(page, "one.flac");
  await page.click("#tutorial-action-buttons");
  await page.click("#quarantine-warning-proceed");
  await until(page, () => window.__fake.calls.some((c) => c.cmd === "plugin:dialog|message"));
  const [stop] = await page.fakeCalls("plugin:dialog|message");
  assert.equal(stop.args.message, "Group #2 has all files selected for deletion. You must choose at least one survivor song to keep.");
  assert.equal(await stored(page, KEY), null, "proceeding with the box clear stores nothing");
  assert.deepEqual(await page.fakeCalls("quarantine_file"), []);

  // Keep "one" and "three": "two" and "rich" go, "rich" gives its tags to "keep" first.
  await tick(page, "one.flac");
  await tick(page, "three.ogg");
  await page.click("#tutorial-action-buttons");
  await page.check("#quarantine-warning-hide");
  await page.click("#quarantine-warning-proceed");
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === "plugin:dialog|message").length === 2);
  assert.equal(await stored(page, KEY), "true");
  const sent = (await page.fakeCalls()).filter((c) => c.cmd === "copy_metadata_tags" || c.cmd === "quarantine_file");
  assert.deepEqual(sent, [
    { cmd: "copy_metadata_tags", args: { srcPath: "/music/B/rich.mp3", destPath: "/music/A/keep.flac" } },
    { cmd: "quarantine_file", args: { filePath: "/music/B/rich.mp3", quarantineDir: "/vault", sourceDir: "/music/", originalRetainedPath: "/music/A/keep.flac", linkType: "Auto" } },
    { cmd: "quarantine_file", args: { filePath: "/music/C/two.mp3", quarantineDir: "/vault", sourceDir: "/music/", originalRetainedPath: "/music/C/one.flac", linkType: "Auto" } },
  ]);
  assert.ok(page.consoleMessages.includes("[TAG_SYNC] Transferring tags from /music/B/rich.mp3 to /music/A/keep.flac (score 8 > 0)"));
  const done = (await page.fakeCalls("plugin:dialog|message")).at(-1);
  assert.equal(done.args.message, "Quarantine Complete:\nSuccessfully relocated 2 file(s) to quarantine folder.\nFailures: 0");
  // The first group is down to one member and goes; the second keeps its two.
  await until(page, () => !document.querySelector("#group-box-1"));
  assert.deepEqual(await ticks(page), ["one.flac", "three.ogg"]);

  // The warning stays away now, for this page and after a restart.
  await tick(page, "three.ogg");
  await page.click("#tutorial-action-buttons");
  await until(page, () => window.__fake.calls.filter((c) => c.cmd === "quarantine_file").length === 3);
  assert.equal(await exists(page, "#quarantine-warning"), false);
  await until(page, () => !document.querySelector("#group-box-0"));
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("a click while a run is moving files starts no second run", async () => {
  const page = await resultsPage(pages, GROUPS, {
    storage: { kestralune_quarantine_dir: "/vault", kestralune_cleanup_method: "Auto", [KEY]: "true" },
  });
  await page.evaluate(() => window.__fake.hold("quarantine_file"));
  await page.click("#tutorial-action-buttons");
  await until(page, () => window.__fake.calls.some((c) => c.cmd === "quarantine_file"));
  await page.click("#tutorial-action-buttons");
  await page.dblclick("#tutorial-action-buttons");
  for (let moved = 1; moved <= 3; moved++) {
    await until(page, (n) => window.__fake.calls.filter((c) => c.cmd === "quarantine_file").length === n, moved);
    await page.evaluate(() => window.__fake.release("quarantine_file", { value: null }));
  }
  await until(page, () => window.__fake.calls.some((c) => c.cmd === "plugin:dialog|message"));
  const moves = (await page.fakeCalls("quarantine_file")).map((c) => c.args.filePath);
  assert.deepEqual(moves, ["/music/B/rich.mp3", "/music/C/two.mp3", "/music/D/three.ogg"]);
  const [done] = await page.fakeCalls("plugin:dialog|message");
  assert.equal(done.args.message, "Quarantine Complete:\nSuccessfully relocated 3 file(s) to quarantine folder.\nFailures: 0");
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test("no vault folder: the picker asks; cancelled, nothing moves or is stored; a failure is counted", async () => {
  const page = await resultsPage(pages, GROUPS, { storage: { [KEY]: "true", kestralune_transfer_tags: "false" } });
  await page.click("#tutorial-action-buttons");
  await until(page, () => window.__fake.calls.some((c) => c.cmd === "plugin:dialog|open"));
  const [pick] = await page.fakeCalls("plugin:dialog|open");
  assert.deepEqual(pick.args, { title: "Select or Create Safety Quarantine Folder", directory: true, multiple: false });
  await page.waitForTimeout(50);
  assert.deepEqual(await page.fakeCalls("quarantine_file"), []);
  assert.equal(await stored(page, "kestralune_quarantine_dir"), null);

  await page.evaluate(() => {
    window.__fake.answer("plugin:dialog|open", "/picked/vault");
    window.__fake.fail("quarantine_file", "Source file does not exist: /music/B/rich.mp3");
  });
  await page.click("#tutorial-action-buttons");
  await until(page, () => window.__fake.calls.some((c) => c.cmd === "plugin:dialog|message"));
  assert.equal(await stored(page, "kestralune_quarantine_dir"), "/picked/vault");
  const calls = await page.fakeCalls("quarantine_file");
  assert.deepEqual(calls.map((c) => [c.args.filePath, c.args.quarantineDir, c.args.linkType]), [
    ["/music/B/rich.mp3", "/picked/vault", "None"], ["/music/C/two.mp3", "/picked/vault", "None"], ["/music/D/three.ogg", "/picked/vault", "None"],
  ]);
  assert.deepEqual(await page.fakeCalls("copy_metadata_tags"), []);
  const [msg] = await page.fakeCalls("plugin:dialog|message");
  assert.equal(msg.args.message, "Quarantine Complete:\nSuccessfully relocated 0 file(s) to quarantine folder.\nFailures: 3");
  assert.ok(page.consoleMessages.includes("Failed to quarantine /music/B/rich.mp3 Source file does not exist: /music/B/rich.mp3"));
  // Nothing moved: the groups stay as they were.
  assert.equal(await page.locator(".member").count(), 5);
  await page.context().close();
});
