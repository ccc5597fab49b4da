// The window at rest in the real window, painted in software: the requirements notice
// and the launcher cost under 5 % of one processor while their frames turn, and the
// frames stop while the window has no focus or is minimised, and turn again after.
import { test } from "node:test";
import assert from "node:assert/strict";
import { App, restingShare, waitFor, xprobe } from "./harness.mjs";
import { click, restartPage, settle, waitForCss } from "./page-helpers.mjs";

const BOUND = 0.05;
// The angle at which the drop zone's frame is drawn ("" before its first step).
const turnOf = (app) => app.exec("return getComputedStyle(document.querySelector('.drop-frame .glow-edge')).getPropertyValue('--turn')");
const pageState = (app) =>
  app.exec("return { focus: document.hasFocus(), visible: document.visibilityState, software: window.__KESTRALUNE_VIEW__?.softwarePainting }");
const percent = (share) => `${(share * 100).toFixed(1)} %`;

test("at rest the notice and the launcher cost under 5 % of one processor, the frame turning", async () => {
  const app = new App("idle-rest");
  await app.start();
  try {
    await restartPage(app, { kestralune_tutorial_done: "true", kestralune_hide_sys_requirements: null });
    await waitForCss(app, "#sys-requirements");
    await settle(app);
    assert.deepEqual(await pageState(app), { focus: true, visible: "visible", software: true });
    const notice = await restingShare(app, 10000);
    console.log(`requirements notice at rest: ${percent(notice)} of one processor`);
    assert.ok(notice < BOUND, `the notice at rest used ${percent(notice)}`);

    await click(app, "#sys-requirements .btn.primary");
    await waitFor("the notice to close", async () => !(await app.exec("return !!document.querySelector('.modal-backdrop')")));
    await settle(app);
    // Under the dialog the frame stood still; it has taken a first step once it turns.
    const from = await waitFor("the frame to turn", async () => (await turnOf(app)) !== "" && turnOf(app));
    const launcher = await restingShare(app, 10000);
    const to = await turnOf(app);
    console.log(`launcher at rest: ${percent(launcher)} of one processor (frame ${from} -> ${to})`);
    assert.notEqual(to, from, "the drop zone's frame turns while the launcher rests");
    assert.ok(launcher < BOUND, `the launcher at rest used ${percent(launcher)}`);
  } finally {
    await app.stop();
  }
});

test("the frames stop while the window has no focus or is minimised, and turn again after", async () => {
  const app = new App("idle-away");
  await app.start();
  try {
    await restartPage(app, { kestralune_tutorial_done: "true", kestralune_hide_sys_requirements: "true" });
    await waitForCss(app, "#drop-zone");
    const win = String(app.window.id);
    const turning = async () => {
      const from = await turnOf(app);
      await waitFor("the frame to turn", async () => (await turnOf(app)) !== from);
    };
    await turning();
    for (const [away, back, state] of [
      [["focus", "none"], ["focus", win], { focus: false, visible: "visible", software: true }],
      [["iconify", win], ["restore", win], { focus: false, visible: "hidden", software: true }],
    ]) {
      xprobe(...away);
      await waitFor(`the page to learn of ${away[0]}`, async () => {
        const s = await pageState(app);
        return s.focus === state.focus && s.visible === state.visible;
      });
      await waitFor("the frames to stop", () => app.exec("return document.documentElement.classList.contains('frames-still')"));
      const from = await turnOf(app);
      const share = await restingShare(app, 3000);
      assert.equal(await turnOf(app), from, `the frame stays still after ${away[0]}`);
      assert.ok(share < 0.02, `after ${away[0]} the window used ${percent(share)}`);
      xprobe(...back);
      if (back[0] === "restore") xprobe("focus", win);
      await turning();
    }
  } finally {
    await app.stop();
  }
});
