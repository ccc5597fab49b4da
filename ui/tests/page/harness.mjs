// Page tests: the built page served on loopback, Debian's Chromium driven by
// playwright-core, the shell replaced by fake-bridge.js.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.KL_UI_DIST || path.resolve(here, "../../../build/ui-dist");
export const CHROMIUM = process.env.KL_CHROMIUM || "/usr/bin/chromium";
const FAKE_BRIDGE = path.join(here, "fake-bridge.js");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".ico": "image/x-icon" };

export function serve(dir = DIST) {
  if (!fs.existsSync(path.join(dir, "index.html"))) throw new Error(`no built page in ${dir}: build the kl-page target first`);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://localhost");
    const file = path.join(dir, url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname));
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() })),
  );
}

export function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });
}

// Serves the page and starts Chromium for the tests of the calling file; the returned
// object's `open` makes a new page (see openPage).
export function pageTestSetup() {
  const ctx = {};
  before(async () => {
    ctx.server = await serve();
    ctx.browser = await launch();
  });
  after(async () => {
    await ctx.browser?.close();
    ctx.server?.close();
  });
  ctx.open = (opts) => openPage(ctx.browser, ctx.server.url, opts);
  return ctx;
}

// A new page with the fake bridge. `storage` fills local storage before the page starts;
// `setup` runs in the page before its scripts (to set answers: __fake.answer(...));
// with `clock` the page's timers and frames advance only when the test says so.
export async function openPage(browser, baseUrl, { storage = {}, setup = null, setupArg = null, clock = true, viewport } = {}) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1100, height: 650 } });
  const page = await context.newPage();
  page.consoleMessages = [];
  page.pageErrors = [];
  page.on("console", (m) => page.consoleMessages.push(m.text()));
  page.on("pageerror", (e) => page.pageErrors.push(String(e)));
  if (clock) await page.clock.install({ time: new Date("2026-03-07T09:00:00Z") });
  await page.addInitScript({ path: FAKE_BRIDGE });
  await page.addInitScript((items) => {
    if (sessionStorage.getItem("__seeded")) return;
    sessionStorage.setItem("__seeded", "1");
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, storage);
  if (setup) await page.addInitScript(setup, setupArg);
  await page.goto(baseUrl);
  // An hour on from the start, so the pause is in the future however long loading took;
  // nothing in a page at rest waits for a timer that long.
  if (clock) await page.clock.pauseAt(new Date("2026-03-07T10:00:00Z"));
  await page.waitForSelector(".app");
  page.fakeCalls = (cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);
  page.deliver = (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
  // Runs the page's clock: timers and animation frames fire.
  page.tick = (ms = 20) => page.clock.runFor(ms);
  return page;
}

// Each line of a scan fixture: {"event": NAME, "payload": ...} or {"cmd": "start_scan", "ok": ...}.
export function readFixture(name) {
  return fs
    .readFileSync(path.resolve(here, "../fixtures", name), "utf8")
    .split("\n")
    .filter((l) => l.startsWith("{"))
    .map((l) => JSON.parse(l));
}

// Waits until fn (run in the page) answers something truthy; polls on real time.
export async function until(page, fn, arg) {
  const h = await page.waitForFunction(fn, arg, { polling: 20, timeout: 10000 });
  return h.jsonValue();
}

export const text = (page, selector) => page.locator(selector).first().textContent();
export const exists = async (page, selector) => (await page.locator(selector).count()) > 0;
export const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
