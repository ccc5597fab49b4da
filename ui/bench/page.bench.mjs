// Page benchmark: the built page in Debian's Chromium with the shell replaced by the
// fake bridge of the page tests. Prints, for a scan answer of 5,000 groups of 6 files:
//   - first render: from the answer reaching the page to the first frame showing groups;
//   - the worst frame while scrolling the list: the main-thread work (scroll handling,
//     rendering, style and layout) of each frame of steady scrolling, and the same for
//     jumps across the list;
//   - the frame rate while 2,000 progress events a second arrive during a scan.
// Goals: first render under 1 s, worst scroll frame under 16 ms, at least 50 frames a second.
//   node ui/bench/page.bench.mjs   (KL_UI_DIST names the built page; default build/ui-dist)
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launch, openPage, serve } from "../tests/page/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const GROUPS = 5000;
const FILES = 6;
const quiet = { kestralune_hide_sys_requirements: "true", kestralune_tutorial_done: "true" };

const server = await serve();
const browser = await launch();
try {
  const page = await openPage(browser, server.url, { storage: quiet, setup: () => window.__fake.hold("start_scan"), clock: false });
  await page.addScriptTag({ path: path.join(here, "../tests/page/synthetic-result.js") });
  await page.deliver("window-drag-drop", { paths: ["/music"], position: { x: 0, y: 0 } });
  await page.click("#launch-scan");

  // Progress events at 2,000 a second for 3 s while the status panel is on screen.
  const events = await page.evaluate(
    () =>
      new Promise((resolve) => {
        let sent = 0;
        let frames = 0;
        let worst = 0;
        let last = null;
        const start = performance.now();
        const pump = setInterval(() => {
          const due = Math.floor(((performance.now() - start) / 1000) * 2000);
          for (; sent < due; sent++)
            window.__fake.emit("scan-progress", {
              phase: "Fingerprinting", totalFiles: 1_000_000, filesProcessed: sent + 1, currentFile: `/music/f${sent}.flac`, groupsFound: 0,
            });
        }, 2);
        const frame = (t) => {
          if (last !== null) worst = Math.max(worst, t - last);
          last = t;
          frames++;
          if (t - start < 3000) requestAnimationFrame(frame);
          else {
            clearInterval(pump);
            resolve({ fps: frames / ((t - start) / 1000), sent, worst, shown: document.querySelector("#scan-count-line").textContent });
          }
        };
        requestAnimationFrame(frame);
      }),
  );

  // The answer: first render.
  const firstRender = await page.evaluate(
    ({ groups, files }) =>
      new Promise((resolve) => {
        const result = window.__syntheticResult(groups, files);
        const done = () => {
          // The frame after the groups are in the document, once its rendering has run.
          requestAnimationFrame(() => {
            const ch = new MessageChannel();
            ch.port1.onmessage = () => resolve(performance.now() - window.__fake.releasedAt);
            ch.port2.postMessage(null);
          });
        };
        new MutationObserver((_, obs) => {
          if (document.querySelector(".member canvas")) {
            obs.disconnect();
            done();
          }
        }).observe(document.body, { childList: true, subtree: true });
        window.__fake.release("start_scan", { value: result });
      }),
    { groups: GROUPS, files: FILES },
  );

  // Scrolling, one step a frame: 240 frames of steady scrolling at 150 px a frame (a fast
  // wheel or touchpad), then 240 jumps of 1/240 of the list each (the scroll bar dragged
  // from top to bottom), where every frame shows cards that were not there before.
  const scrollRun = (mode) =>
    page.evaluate(
      (mode) =>
        new Promise((resolve) => {
          const scroller = document.querySelector("#tab-content");
          const steps = 240;
          const height = scroller.scrollHeight - scroller.clientHeight;
          const from = mode === "steady" ? Math.round(height / 3) : 0;
          scroller.scrollTop = from;
          const work = [];
          const intervals = [];
          let i = -10; // ten frames to settle at the starting point
          let last = null;
          const frame = (t) => {
            if (i < 0) {
              i++;
              requestAnimationFrame(frame);
              return;
            }
            if (last !== null) intervals.push(t - last);
            last = t;
            if (i > steps) {
              work.sort((a, b) => a - b);
              intervals.sort((a, b) => a - b);
              resolve({ worst: work.at(-1), median: work[steps >> 1], worstInterval: intervals.at(-1), medianInterval: intervals[steps >> 1] });
              return;
            }
            const t0 = performance.now();
            scroller.scrollTop = mode === "steady" ? from + 150 * i : (height * i) / steps;
            scroller.dispatchEvent(new Event("scroll"));
            void document.body.offsetHeight; // style and layout of the new cards, now
            work.push(performance.now() - t0);
            i++;
            requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        }),
      mode,
    );
  const steady = await scrollRun("steady");
  const jumps = await scrollRun("jumps");

  const ms = (v) => `${v.toFixed(1)} ms`;
  console.log(`page benchmark: ${GROUPS} groups of ${FILES} files (${GROUPS * FILES} members, 300-point envelopes)`);
  console.log(`  first render:               ${ms(firstRender)}   (goal < 1000 ms)`);
  console.log(`  worst frame while scrolling: ${ms(steady.worst)}   (goal < 16 ms; median ${ms(steady.median)}; frames ${ms(steady.medianInterval)} apart, worst gap ${ms(steady.worstInterval)})`);
  console.log(`  scroll-bar jumps, 1/240 of the list a frame: worst ${ms(jumps.worst)}, median ${ms(jumps.median)}; frames ${ms(jumps.medianInterval)} apart, worst gap ${ms(jumps.worstInterval)}`);
  console.log(`  frame rate under progress:  ${events.fps.toFixed(1)} frames/s   (goal >= 50; ${events.sent} events in 3 s, worst gap ${ms(events.worst)}, panel read "${events.shown}")`);
  if (page.pageErrors.length) console.log("page errors:", page.pageErrors);
} finally {
  await browser.close();
  server.close();
}
