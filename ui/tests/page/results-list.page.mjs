// A results list of 5,000 groups: only the rows on screen exist, and the envelopes'
// canvases are handed on as the list scrolls.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { pageTestSetup, text, until } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const pages = pageTestSetup();

test("5,000 groups of 6: a few rows exist at a time and canvases are reused while scrolling", async () => {
  const page = await pages.open({
    storage: { kestralune_hide_sys_requirements: "true", kestralune_tutorial_done: "true" },
    setup: () => window.__fake.hold("start_scan"),
    clock: false,
  });
  await page.addScriptTag({ path: path.join(here, "synthetic-result.js") });
  await page.deliver("window-drag-drop", { paths: ["/music"], position: { x: 0, y: 0 } });
  await page.click("#launch-scan");
  await page.evaluate(() => window.__fake.release("start_scan", { value: window.__syntheticResult(5000, 6) }));
  await page.waitForSelector("#group-box-0");
  assert.match(await text(page, "#results-summary"), /^FOUND 30000 FILES \| 5000 GROUPS \| RECOVERY POTENTIAL: /);

  const seen = await page.evaluate(async () => {
    const scroller = document.querySelector("#tab-content");
    const canvases = new Set();
    let maxRows = 0;
    const frame = () => new Promise((r) => setTimeout(r, 0));
    for (let i = 0; i <= 60; i++) {
      scroller.scrollTop = (scroller.scrollHeight * i) / 60;
      scroller.dispatchEvent(new Event("scroll"));
      await frame();
      await frame();
      document.querySelectorAll(".member canvas").forEach((c) => canvases.add(c));
      maxRows = Math.max(maxRows, document.querySelectorAll(".member").length);
    }
    return { canvases: canvases.size, maxRows };
  });
  assert.ok(seen.maxRows <= 16, `${seen.maxRows} member rows at once`);
  assert.ok(seen.canvases <= seen.maxRows + 8, `${seen.canvases} canvases for 61 scroll positions`);
  await until(page, () => !!document.querySelector('.member[data-group="4999"]'));
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});
