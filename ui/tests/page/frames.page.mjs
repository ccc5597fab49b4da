// The glowing frames of the launcher: where the view composites on a GPU their layers
// turn by a CSS animation; where it paints in software the page's clock steps their
// angle. Neither moves under a dialog's backdrop or when reduced motion is asked for.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageTestSetup } from "./harness.mjs";

const pages = pageTestSetup();

// Whether the drop zone's frame turns as expected: its four layers' animations run (they
// follow a change of the page's state at its next frame), or its angle moves while the
// page's clock advances by a second.
const TURNING = {
  smooth: async (page, want) => {
    const runs = (w) =>
      [...document.querySelectorAll(".drop-frame .glow-layer")].filter((l) => l.getAnimations().some((a) => a.playState === "running"))
        .length === (w ? 4 : 0);
    await page.waitForFunction(runs, want, { polling: 20, timeout: 10000 }).catch(() => {});
    return page.evaluate(runs, want);
  },
  stepped: async (page, want) => {
    const angle = () => page.$eval(".drop-frame .glow-edge", (e) => e.style.getPropertyValue("--turn"));
    const before = await angle();
    await page.tick(1000);
    return ((await angle()) !== before) === want;
  },
};

for (const mode of ["smooth", "stepped"]) {
  test(`${mode}: the frame turns on the launcher, not under the notice nor with reduced motion`, async () => {
    const page = await pages.open({
      storage: { kestralune_tutorial_done: "true" },
      setup: mode === "stepped" ? () => (window.__KESTRALUNE_VIEW__ = { softwarePainting: true }) : null,
    });
    const turns = (want, when) => TURNING[mode](page, want).then((ok) => assert.ok(ok, `${want ? "turns" : "still"} ${when}`));
    assert.equal(await page.$eval(".drop-frame", (f, m) => f.classList.contains(m), mode), true);
    await page.waitForSelector("#sys-requirements");
    await turns(false, "under the notice");
    await page.click("#sys-requirements .btn.primary");
    await turns(true, "on the launcher");
    for (const [reducedMotion, want] of [["reduce", false], ["no-preference", true]]) {
      await page.emulateMedia({ reducedMotion });
      await turns(want, `with ${reducedMotion} motion`);
    }
    // The switched-off Launch Scan frame has no edges and never turns.
    assert.equal(await page.$$eval(".launch-frame.off .glow-edge", (es) => es.length), 0);
    await page.context().close();
  });
}
