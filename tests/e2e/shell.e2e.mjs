// End-to-end tests of the desktop application under Xvfb: the automation-enabled build
// driven by WebKitWebDriver through the real window, web view, page and command bridge;
// the shipped build for start-up failures. Run by CTest (see cmake/shell.cmake).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  APP, App, E2E_APP, INVOKE, ORIGIN, OUT, XPROBE, invokeHeadless, isAlive, topWindows, waitFor, wd, withApp, xprobe,
} from "./harness.mjs";

test("the window opens centred at 1100x650, borderless, no smaller than 950x650, showing the page", async () => {
  await withApp("window", async (app) => {
    const w = app.window;
    assert.equal(w.width, 1100);
    assert.equal(w.height, 650);
    assert.equal(w.x, Math.floor((w.screenWidth - 1100) / 2));
    assert.equal(w.y, Math.floor((w.screenHeight - 650) / 2));
    assert.equal(w.decorations, 0, "no frame or title bar from the window system");
    assert.deepEqual([w.minWidth, w.minHeight], [950, 650]);

    // The page's first answer from the core: the scan settings take its thread default.
    const threads = await app.call("get_system_threads", {});
    await waitFor("the first answer on the page", async () => {
      const stored = await app.exec("return localStorage.getItem('kestralune_settings')");
      return stored && JSON.parse(stored).maxThreads === threads.ok.optimalDefault;
    });
    assert.ok(await app.exec("return !!document.getElementById('drop-zone')"), "the scan workspace shows");
    xprobe("shot", path.join(OUT, "window.png"));

    // A resize within the limits is honoured; a smaller one stops at the minimum size.
    const rectOf = () => topWindows().find((x) => x.id === w.id);
    await wd("POST", `/session/${app.id}/window/rect`, { width: 1000, height: 700 });
    await waitFor("the resize to 1000x700", () => rectOf().width === 1000 && rectOf().height === 700);
    await wd("POST", `/session/${app.id}/window/rect`, { width: 600, height: 400 });
    await waitFor("the resize to the minimum", () => rectOf().width !== 1000);
    await sleep(200);
    assert.deepEqual([rectOf().width, rectOf().height], [950, 650]);
  });
});

test("commands from the page answer the same JSON as kl-invoke", async () => {
  const logFile = path.join(OUT, "log.json");
  fs.writeFileSync(logFile, '{"scan_timestamp":"2026-01-01","groups":[1,2.5,"é"]}');
  const cases = [
    ["get_system_threads", {}],
    ["check_cache_rebuilt", {}],
    ["open_url", {}],
    ["read_json_log", { path: logFile }],
    ["read_json_log", { path: path.join(OUT, "missing.json") }],
    ["no_such_command", {}],
    ["Get_System_Threads", {}],
  ];
  // The page asks check_cache_rebuilt once at start, which reads and clears the flag: the
  // headless run asks it first too.
  const headless = invokeHeadless([{ cmd: "check_cache_rebuilt", args: {} }, ...cases.map(([cmd, args]) => ({ cmd, args }))]).slice(1);
  await withApp("commands", async (app) => {
    await waitFor("the page's start-up calls", async () => (await app.exec("return document.querySelectorAll('#drop-zone').length")) === 1);
    for (let i = 0; i < cases.length; i++) {
      const [cmd, args] = cases[i];
      const fromPage = await app.call(cmd, args);
      const expected = headless[i];
      assert.equal(expected.cmd, cmd);
      if ("ok" in expected) assert.deepEqual(fromPage, { ok: expected.ok }, cmd);
      else assert.deepEqual(fromPage, { err: expected.err }, cmd);
    }
    // Raw-byte answers reach the page as bytes, untouched.
    const bytes = await app.call("e2e_bytes", {});
    assert.deepEqual(bytes.bytes, Array.from({ length: 256 }, (_, i) => i));
  });
});

// A waveform's answer is large: the page takes it in pieces, and the overview's part (the
// display peaks and the coarsest level) comes first, alone, as soon as the core has it.
test("the waveform's answer in pieces: the overview's part first, then the rest, joining to kl-invoke's answer", async () => {
  fs.mkdirSync(OUT, { recursive: true });
  const wav = path.join(OUT, "wave.wav");
  const flac = path.join(OUT, "wave.flac");
  for (const [cmd, args] of [["sox", ["-R", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "2", "pluck", "C3"]], ["flac", ["-s", "-f", "-o", flac, wav]]]) {
    const r = spawnSync(cmd, args, { encoding: "utf8" });
    assert.equal(r.status, 0, `${cmd}: ${r.error ?? r.stderr}`);
  }
  const [expected] = invokeHeadless([{ cmd: "get_waveform_analysis", args: { filePath: flac } }]);
  assert.ok(expected.ok, JSON.stringify(expected).slice(0, 300));
  await withApp("pieces", async (app) => {
    await waitFor("the page", async () => (await app.exec("return document.querySelectorAll('#drop-zone').length")) === 1);
    const r = await app.execAsync(`const [file, done] = arguments;
      const pieces = [];
      window.__KESTRALUNE__.invoke("get_waveform_analysis", { filePath: file }, { onPiece: (t) => pieces.push(t) })
        .then((v) => done({ v, pieces }), (e) => done({ err: String(e) }));`, flac);
    assert.equal(r.err, undefined);
    assert.equal(r.v, null, "the answer came as pieces");
    assert.ok(r.pieces.length >= 2, `${r.pieces.length} pieces`);
    const overview = JSON.parse(r.pieces[0] + "]}");
    assert.deepEqual(overview, { ...expected.ok, pyramid: [expected.ok.pyramid[0]] });
    assert.deepEqual(JSON.parse(r.pieces.join("")), expected.ok);
  });
});

test("a call without the bridge key or with a wrong one is refused and its body never runs", async () => {
  await withApp("key", async (app) => {
    const marker = path.join(app.dir, "touched");
    const refusals = [
      ["no key", null],
      ["empty key", ""],
      ["wrong key", "0123456789abcdefghij"],
      ["too long", "0123456789abcdefghij0"],
    ];
    for (const [what, key] of refusals) {
      const r = await app.rawCall("e2e_touch", { path: marker }, key);
      assert.equal(r.status, 403, what);
      assert.equal(JSON.parse(r.body), "Command e2e_touch refused: the call does not carry this run's bridge key");
      assert.equal(fs.existsSync(marker), false, `${what}: the command body ran`);
    }
    // A shell command is refused the same way: the process does not end.
    const exit = await app.rawCall("plugin:process|exit", { code: 9 }, "0123456789abcdefghij");
    assert.equal(exit.status, 403);
    await sleep(300);
    assert.ok(isAlive(app.pid) && app.status() === null, "the process ended on a refused call");

    // With the page's own bridge the same command runs.
    assert.deepEqual(await app.call("e2e_touch", { path: marker }), { ok: null });
    assert.equal(fs.existsSync(marker), true);
  });
});

test("the page server answers assets with their types and 404 for unknown paths", async () => {
  await withApp("assets", async (app) => {
    const probe = (url) =>
      app.execAsync(
        `const [url, done] = arguments;
         fetch(url).then(async (r) => done({ status: r.status, type: r.headers.get("Content-Type"), size: (await r.arrayBuffer()).byteLength }),
                         (e) => done({ error: String(e) }));`,
        url,
      );
    const scripts = await app.exec(
      "return [...document.querySelectorAll('script[src], link[rel=stylesheet]')].map((e) => e.src || e.href)",
    );
    assert.equal(scripts.length, 2);
    const expectations = [
      [`${ORIGIN}/index.html`, 200, "text/html"],
      [`${ORIGIN}/`, 200, "text/html"],
      [`${ORIGIN}/favicon.ico`, 200, "image/x-icon"],
      [`${ORIGIN}/favicon-32x32.png`, 200, "image/png"],
      [`${ORIGIN}/no/such/file.js`, 404, null],
      [`${ORIGIN}/assets/`, 404, null],
      ...scripts.map((u) => [u, 200, u.endsWith(".js") ? "text/javascript" : "text/css"]),
    ];
    for (const [url, status, type] of expectations) {
      const r = await probe(url);
      assert.equal(r.status, status, url);
      if (type) assert.equal(r.type.split(";")[0], type, url);
    }
  });
});

test("closing the window while idle ends the process with 0", async () => {
  const app = new App("close-idle");
  await app.start();
  try {
    xprobe("close", String(app.window.id));
    assert.deepEqual(await app.waitExit(), { code: 0 });
  } finally {
    await app.stop();
  }
});

test("while a scan runs every close is prevented and the page told once per close", async () => {
  const app = new App("close-scan");
  await app.start();
  try {
    await app.exec(
      `window.__closeEvents = [];
       window.__KESTRALUNE__.listen("window-close-requested", (e) => window.__closeEvents.push(e.payload));`,
    );
    assert.deepEqual(await app.call("e2e_set_scan_running", { running: true }), { ok: null });

    xprobe("close", String(app.window.id));
    await waitFor("the first event", async () => (await app.exec("return window.__closeEvents.length")) === 1);
    xprobe("close", String(app.window.id));
    // The page's own close button goes through the same judgement.
    assert.deepEqual(await app.call("plugin:window|close", {}), { ok: null });
    await waitFor("three events", async () => (await app.exec("return window.__closeEvents.length")) === 3);
    await sleep(300);
    assert.deepEqual(await app.exec("return window.__closeEvents"), [null, null, null]);
    assert.ok(topWindows().some((w) => w.id === app.window.id), "the window stays open");
    assert.equal(app.status(), null);
    assert.ok(await app.exec("return !!document.getElementById('termination-gate')"), "the page asks before closing");

    // Once the scan has ended the next close goes ahead.
    assert.deepEqual(await app.call("e2e_set_scan_running", { running: false }), { ok: null });
    xprobe("close", String(app.window.id));
    assert.deepEqual(await app.waitExit(), { code: 0 });
    assert.equal(await app.exec("return 1").catch(() => "gone"), "gone");
  } finally {
    await app.stop();
  }
});

// A tree under `dir` that takes a while to walk: `folders` folders of 1,000 hard links of one small file.
function linkTree(dir, folders) {
  const tree = path.join(dir, "tree");
  for (let d = 0; d < folders; d++) {
    const sub = path.join(tree, `d${d}`);
    fs.mkdirSync(sub, { recursive: true });
    fs.writeFileSync(path.join(sub, "seed.mp3"), "seed");
    for (let f = 0; f < 1000; f++) fs.linkSync(path.join(sub, "seed.mp3"), path.join(sub, `f${f}.mp3`));
  }
  return tree;
}

const scanSettings = {
  similarityThreshold: 20, minMatchingTokens: 10, maxDurationDifferencePct: 5, minDurationSeconds: 10,
  maxDurationSeconds: 3600, maxThreads: 0, includedFormats: ["mp3"], tokenCap: 700, peaksPerFrame: 5,
  peakMinMagnitude: 0.0001, silenceThreshold: 0.001,
};

test("a real scan holds the window open until it is cancelled", async () => {
  const app = new App("close-real-scan");
  await app.start();
  try {
    const tree = linkTree(app.dir, 60);
    await app.exec(
      `window.__closeEvents = 0; window.__progress = 0;
       window.__KESTRALUNE__.listen("window-close-requested", () => window.__closeEvents++);
       window.__KESTRALUNE__.listen("scan-progress", () => window.__progress++);
       window.__scan = window.__KESTRALUNE__.invoke("start_scan", arguments[0]).then((v) => ({ ok: v }), (e) => ({ err: e }));`,
      { directories: [tree], settings: scanSettings, quickScan: false, deepScan: false, aiScan: false },
    );
    await waitFor("the scan to start", async () => (await app.exec("return window.__progress")) > 0);
    assert.deepEqual(await app.call("pause_scan", { pause: true }), { ok: null });

    xprobe("close", String(app.window.id));
    await waitFor("the close event", async () => (await app.exec("return window.__closeEvents")) === 1);
    assert.ok(topWindows().some((w) => w.id === app.window.id), "the window stays open during the scan");

    assert.deepEqual(await app.call("cancel_scan", {}), { ok: null });
    xprobe("close", String(app.window.id));
    assert.deepEqual(await app.waitExit(), { code: 0 });
  } finally {
    await app.stop();
  }
});

test("SIGTERM ends the window during a scan within 2 s, with 0 and the database whole", async () => {
  const app = new App("sigterm-scan");
  await app.start();
  try {
    const tree = linkTree(app.dir, 20);
    await app.exec(
      `window.__progress = 0;
       window.__KESTRALUNE__.listen("scan-progress", () => window.__progress++);
       window.__KESTRALUNE__.invoke("start_scan", arguments[0]).catch(() => {});`,
      { directories: [tree], settings: scanSettings, quickScan: true, deepScan: false, aiScan: false },
    );
    await waitFor("the scan to start", async () => (await app.exec("return window.__progress")) > 0);
    // Held paused, so that the scan is surely still running when the signal comes.
    assert.deepEqual(await app.call("pause_scan", { pause: true }), { ok: null });

    const t0 = Date.now();
    process.kill(app.pid, "SIGTERM");
    assert.deepEqual(await app.waitExit(2000), { code: 0 });
    assert.ok(Date.now() - t0 < 2000, `ended after ${Date.now() - t0} ms`);
    const db = path.join(app.dir, "home/.local/share/com.kestralune.app/fingerprint_cache_v2.db");
    const check = spawnSync("sqlite3", [db, "PRAGMA integrity_check; PRAGMA user_version;"], { encoding: "utf8" });
    assert.equal(check.stdout, "ok\n15\n", check.stderr);
  } finally {
    await app.stop();
  }
});

test("alert shows a native message box; confirm is refused by the permissions", async () => {
  await withApp("dialogs", async (app) => {
    const mainId = app.window.id;
    await app.exec("window.alert('Hello from the page')");
    const box = await waitFor("the message box", () => topWindows().find((w) => w.transientFor === mainId));
    assert.equal(box.name, "Kestralune");
    await sleep(500);  // the page under the box is repainted
    xprobe("shot", path.join(OUT, "alert.png"));
    xprobe("close", String(box.id));
    await waitFor("the box to close", () => !topWindows().some((w) => w.id === box.id));

    // The plugin's message answers null once the box is closed.
    const pending = app.call("plugin:dialog|message", { message: "Second", title: "Notice", kind: "warning" });
    const second = await waitFor("the second box", () => topWindows().find((w) => w.transientFor === mainId));
    assert.equal(second.name, "Notice");
    xprobe("close", String(second.id));
    assert.deepEqual(await pending, { ok: null });

    // confirm() answers "no" at once (a promise would read as "yes"), and the native
    // confirmation behind it is refused by the permissions.
    assert.equal(await app.exec("return window.confirm('Sure?')"), false);
    const refused = await app.call("plugin:dialog|confirm", { message: "Sure?" });
    assert.match(refused.err, /dialog\.confirm not allowed.*dialog:allow-confirm/);
    assert.equal(topWindows().filter((w) => w.transientFor === mainId).length, 0);

    const unknown = await app.call("plugin:dialog|nope", {});
    assert.deepEqual(unknown, { err: "Command plugin:dialog|nope not found" });
    const bad = await app.call("plugin:dialog|message", {});
    assert.match(bad.err, /^invalid args `message` for command `plugin:dialog\|message`/);
  });
});

test("navigation to another origin, a file or a new window leaves the page where it was", async () => {
  await withApp("navigation", async (app) => {
    const html = path.join(app.dir, "dropped.html");
    fs.writeFileSync(html, "<html><body>other page</body></html>");
    await app.exec("window.__marker = 42");
    const start = await app.exec("return location.href");
    for (const target of ["http://127.0.0.1:9/", `file://${html}`, "about:blank", "data:text/html,<b>x</b>"]) {
      await app.exec("location.href = arguments[0]", target);
      await sleep(400);
      assert.equal(await app.exec("return location.href"), start, target);
      assert.equal(await app.exec("return window.__marker"), 42, `${target}: the page was replaced`);
    }
    const before = topWindows().length;
    assert.equal(await app.exec("return window.open(arguments[0])", `${ORIGIN}/index.html`), null);
    await sleep(300);
    assert.equal(topWindows().length, before);
  });
});

test("files dropped on the window reach the page as paths and never replace it", async () => {
  await withApp("drop", async (app) => {
    const folder = path.join(app.dir, "Music Folder");
    fs.mkdirSync(folder, { recursive: true });
    const html = path.join(app.dir, "dropped.html");
    fs.writeFileSync(html, "<html><body>other page</body></html>");
    await app.exec(
      `window.__marker = 7;
       window.__drops = [];
       for (const name of ["window-drag-over", "window-drag-leave", "window-drag-drop"])
         window.__KESTRALUNE__.listen(name, (e) => window.__drops.push([e.event, e.payload]));`,
    );
    const start = await app.exec("return location.href");
    const uri = (p) => "file://" + p.split("/").map(encodeURIComponent).join("/");
    const r = JSON.parse(xprobe("drop", String(app.window.id), "500", "300", uri(folder), uri(html)));
    assert.deepEqual(r, { accepted: true, finished: true });
    const drops = await waitFor("the drop event", async () => {
      const got = await app.exec("return window.__drops");
      return got.some(([name]) => name === "window-drag-drop") ? got : null;
    });
    assert.ok(drops.some(([name, p]) => name === "window-drag-over" && p.position.x === 500 && p.position.y === 300));
    const dropped = drops.find(([name]) => name === "window-drag-drop")[1];
    assert.deepEqual(dropped, { paths: [folder, html], position: { x: 500, y: 300 } });
    await sleep(300);
    assert.equal(await app.exec("return location.href"), start);
    assert.equal(await app.exec("return window.__marker"), 7, "the dropped page replaced ours");
  });
});

test("local storage survives a restart", async () => {
  const first = new App("storage");
  await first.start();
  await first.exec("localStorage.setItem('kestralune_theme', 'light')");
  xprobe("close", String(first.window.id));
  assert.deepEqual(await first.waitExit(), { code: 0 });
  await first.stop();
  await withApp("storage", async (second) => {
    assert.equal(await second.exec("return localStorage.getItem('kestralune_theme')"), "light");
  }, first);
});

test("the process plugin ends the process with the code asked for", async () => {
  const app = new App("exit-code");
  await app.start();
  try {
    await app.call("plugin:process|exit", { code: 7 }).catch(() => null);
    assert.deepEqual(await app.waitExit(), { code: 7 });
  } finally {
    await app.stop();
  }
});

test("the process plugin's restart starts a new instance and ends this one with 0", async () => {
  const app = new App("restart");
  await app.start();
  try {
    await app.call("plugin:process|restart", {}).catch(() => null);
    assert.deepEqual(await app.waitExit(), { code: 0 });
    // Window ids of an ended client may be given out again: the new window is known by
    // the process that owns it.
    const fresh = await waitFor("the new instance's window", () =>
      topWindows().find((w) => w.name === "Kestralune" && w.pid !== app.pid && w.pid !== 0),
    );
    fresh.alive = () => isAlive(fresh.pid);
    xprobe("close", String(fresh.id));
    await waitFor("the new instance to end", () => !fresh.alive());
  } finally {
    await app.stop();
  }
});

test("a second start on the same data folder brings the first window forward and touches nothing", async () => {
  const envOf = (home) => ({
    ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, ".local/share"), XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_CONFIG_HOME: path.join(home, ".config"), SDL_AUDIODRIVER: "dummy",
  });
  const first = new App("owner");
  let other;
  await first.start();
  try {
    // Another instance, on a data folder of its own, mapped after the first: above it.
    other = spawn(APP, [], { env: envOf(fs.mkdtempSync(path.join(OUT, "owner-other-"))), stdio: "ignore" });
    const topmost = () => topWindows().filter((w) => w.name === "Kestralune").at(-1)?.pid;
    await waitFor("the other window in front", () => topmost() === other.pid);
    const home = path.join(first.dir, "home");
    const env = envOf(home);
    const folder = path.join(home, ".local/share/com.kestralune.app");
    const db = path.join(folder, "fingerprint_cache_v2.db");
    const before = fs.readFileSync(db);

    const second = spawnSync(APP, [], { encoding: "utf8", env, timeout: 60000 });
    assert.equal(second.status, 0, second.stderr);
    assert.equal(second.stderr,
      `Kestralune is already running with the data folder ${folder} (process ${first.pid}): its window was brought forward\n`);
    await waitFor("the first window in front", () => topmost() === first.pid);
    assert.ok(fs.readFileSync(db).equals(before), "the second start wrote to the database");

    // The headless runner has no window to bring: it refuses.
    const headless = spawnSync(INVOKE, [], { input: '{"cmd":"get_quarantined_files"}\n', encoding: "utf8", env });
    assert.equal(headless.status, 101);
    assert.match(headless.stderr, /Kestralune is already running with the data folder /);
    assert.doesNotMatch(headless.stdout, /"cmd"/);
  } finally {
    other?.kill("SIGKILL");
    await first.stop();
  }
});

test("developer tools and zoom keys do nothing", async () => {
  await withApp("keys", async (app) => {
    const before = await app.exec("return [window.innerWidth, window.innerHeight, window.devicePixelRatio]");
    const windowsBefore = topWindows().length;
    const chord = (keys) => [
      ...keys.map((k) => ({ type: "keyDown", value: k })),
      ...[...keys].reverse().map((k) => ({ type: "keyUp", value: k })),
    ];
    const CTRL = "\uE009", SHIFT = "\uE008";
    for (const keys of [[CTRL, SHIFT, "i"], [CTRL, SHIFT, "I"], [CTRL, "+"], [CTRL, "="], [CTRL, "-"], ["\uE037"]]) {
      await wd("POST", `/session/${app.id}/actions`, {
        actions: [{ type: "key", id: "kbd", actions: chord(keys) }],
      });
    }
    await sleep(500);
    assert.deepEqual(await app.exec("return [window.innerWidth, window.innerHeight, window.devicePixelRatio]"), before);
    assert.equal(topWindows().length, windowsBefore, "no inspector window");
  });
});

// Right-click used to offer Back, Forward, Stop and Reload, and Reload wiped the page.
// The clicks are the X server's own (XTest), as a mouse makes them.
test("the context menu offers no navigation: none on the page itself, editing in a text field", async () => {
  await withApp("context-menu", async (app) => {
    await app.exec(`localStorage.setItem("kestralune_hide_sys_requirements", "true");
      localStorage.setItem("kestralune_tutorial_done", "true"); location.reload();`);
    await waitFor("the page", () => app.exec("return !!document.querySelector('#drop-zone') && !document.querySelector('#sys-requirements')"));
    await app.exec("window.__menus = 0; addEventListener('contextmenu', () => window.__menus++)");
    const win = topWindows().find((w) => w.id === app.window.id);
    const menus = () => JSON.parse(xprobe("popups")).filter((p) => p.x >= 0 && p.y >= 0);
    const rightClick = (x, y) => xprobe("click", String(win.x + x), String(win.y + y), "3");
    assert.deepEqual(menus(), []);

    // Below the launcher: the page itself. The page asks the window for its menu in the
    // step that fires its contextmenu event, so once a script's answer has come after that
    // event, a menu would be open and hold the pointer: the next click would only close it.
    rightClick(600, 560);
    await waitFor("the page's contextmenu event", () => app.exec("return window.__menus === 1"));
    await app.exec("return document.title");
    assert.deepEqual(menus(), [], "a menu on the page itself");

    await app.exec("document.querySelector('#nav-vault').click()");
    const field = await waitFor("the filter field", () =>
      app.exec("const r = document.querySelector('#vault-filter')?.getBoundingClientRect(); return r && [Math.round(r.left + 30), Math.round(r.top + r.height / 2)]"));
    rightClick(...field);
    // (A menu that the page itself had opened would have taken this click.)
    const shown = await waitFor("the text field's menu", () => menus().length > 0 && menus());
    assert.equal(shown.length, 1, JSON.stringify(shown));
    assert.equal(await app.exec("return window.__menus"), 2);
    xprobe("shot", path.join(OUT, "context-menu.png"));
    // A click elsewhere closes it; the page is the one it was.
    xprobe("click", String(win.x + 600), String(win.y + 600), "1");
    await waitFor("the menu to close", () => menus().length === 0);
    assert.equal(await app.exec("return window.__menus"), 2, "the page was not reloaded");
  });
});

test("a set-up failure shows the window, then ends with the fatal set-up message and 101", () => {
  const home = fs.mkdtempSync(path.join(OUT, "bogus-"));
  const r = spawnSync(XPROBE, ["watch", "--", APP], {
    encoding: "utf8",
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data"), SDL_AUDIODRIVER: "bogus" },
    timeout: 30000,
  });
  const watched = JSON.parse(r.stdout.trim().split("\n").pop());
  assert.equal(watched.status, 101);
  assert.ok(watched.maps >= 1, "the window was shown before the set-up hook ran");
  assert.match(r.stderr, /^Failed to setup app: error encountered during setup hook: .+\n$/);
});

test("without a display the application ends with the fatal message and 101", () => {
  const env = { ...process.env, SDL_AUDIODRIVER: "dummy" };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(APP, [], { encoding: "utf8", env, timeout: 30000 });
  assert.equal(r.status, 101);
  assert.match(r.stderr, /error while running the application: cannot open display/);
});

// --- Self-update ------------------------------------------------------------------

function run(cmd, args, cwd) {
  const r = spawnSync(cmd, args, { cwd, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")}: ${r.stderr}`);
}

// A test CA and a certificate for 127.0.0.1 that it signed.
function makeCertificates(dir) {
  fs.writeFileSync(path.join(dir, "server.ext"), "subjectAltName=IP:127.0.0.1\n");
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  run("openssl", ["req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=Kestralune Test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"], dir);
  run("openssl", ["req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"], dir);
  run("openssl", ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "1", "-extfile", "server.ext"], dir);
}

// A minisign-format Ed25519 key: the Base64 public-key file and a signer of packages,
// which signs a package as the release `version` for linux-x86_64.
function makeSigner() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const id = crypto.randomBytes(8);
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const keyLine = Buffer.concat([Buffer.from("Ed"), id, raw]).toString("base64");
  const pubkey = Buffer.from(`untrusted comment: minisign public key\n${keyLine}\n`).toString("base64");
  const sign = (bytes, version) => {
    const digest = crypto.createHash("blake2b512").update(bytes).digest();
    const sig = crypto.sign(null, digest, privateKey);
    const comment = `timestamp:1767225600\tversion:${version} target:linux-x86_64`;
    const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(comment)]), privateKey);
    const file = `untrusted comment: signature\n${Buffer.concat([Buffer.from("ED"), id, sig]).toString("base64")}\n` +
      `trusted comment: ${comment}\n${global.toString("base64")}\n`;
    return Buffer.from(file).toString("base64");
  };
  return { pubkey, sign };
}

// An installed executable (a copy of the test build) in a folder of its own, and a
// loopback HTTPS release server with a test CA whose endpoint offers `version`: `pkg`
// signed as `signedAs`; with `hold` the package's last bytes never come.
async function updateWorld(name, { version = "2.2.0", signedAs = version, pkg, hold = false } = {}) {
  const dir = path.join(OUT, name);
  fs.mkdirSync(path.join(dir, "bin"), { recursive: true });
  makeCertificates(dir);
  const signer = makeSigner();
  const exe = path.join(dir, "bin", "kestralune");
  fs.copyFileSync(E2E_APP, exe);
  fs.chmodSync(exe, 0o750);
  const installed = fs.readFileSync(exe);
  pkg ??= Buffer.concat([installed, Buffer.from("\nthe new build\n")]);
  const signature = signer.sign(pkg, signedAs);
  const server = https.createServer(
    { key: fs.readFileSync(path.join(dir, "server.key")), cert: fs.readFileSync(path.join(dir, "server.pem")) },
    (req, res) => {
      if (req.url === "/update/linux-x86_64/2.1.20") {
        res.setHeader("Content-Type", "application/json");
        res.end(JSON.stringify({
          version,
          notes: "- FIXED: the update flow",
          pub_date: "2026-01-02T03:04:05Z",
          platforms: { "linux-x86_64": { url: `https://127.0.0.1:${server.address().port}/pkg`, signature } },
        }));
      } else if (req.url === "/pkg") {
        res.setHeader("Content-Length", pkg.length);
        if (hold) res.write(pkg.subarray(0, pkg.length - 1000));
        else res.end(pkg);
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const app = new App(name, undefined, exe);
  fs.writeFileSync(path.join(app.dir, "env"), [
    `export KL_E2E_UPDATE_ENDPOINT='https://127.0.0.1:${server.address().port}/update/{{target}}/{{current_version}}'`,
    `export KL_E2E_UPDATE_CA='${path.join(dir, "ca.pem")}'`,
    `export KL_E2E_UPDATE_PUBKEY='${signer.pubkey}'`,
  ].join("\n") + "\n");
  const untouched = () => {
    assert.ok(fs.readFileSync(exe).equals(installed), "the executable is as it was");
    assert.deepEqual(fs.readdirSync(path.dirname(exe)), ["kestralune"]);
  };
  const stop = () => {
    server.closeAllConnections();
    server.close();
  };
  return { app, exe, pkg, untouched, stop };
}

test("an update found by the page downloads with its reports, installs over the executable and restarts into it", async () => {
  const { app, exe, pkg, stop } = await updateWorld("update");
  let fresh;
  try {
    await app.start();
    // As the page does it: listen to the reports, check, download and install.
    const r = await app.execAsync(
      `const [done] = arguments;
       const b = window.__KESTRALUNE__;
       const reports = [];
       const stop = b.listen("update-download-progress", (e) => reports.push(e.payload));
       b.invoke("plugin:updater|check").then(async (update) => {
         const answer = await b.invoke("plugin:updater|download_and_install");
         const seen = reports.slice();
         stop();
         done({ update, answer, seen });
       }).catch((e) => done({ err: e }));`,
    );
    assert.equal(r.err, undefined, String(r.err));
    assert.deepEqual(r.update, { currentVersion: "2.1.20", version: "2.2.0", body: "- FIXED: the update flow", date: "2026-01-02T03:04:05Z" });
    assert.equal(r.answer, null);
    assert.deepEqual(r.seen[0], { event: "Started", data: { contentLength: pkg.length } });
    assert.deepEqual(r.seen.at(-1), { event: "Finished" }, "every report reached the page before the answer");
    const progress = r.seen.slice(1, -1);
    assert.ok(progress.every((p) => p.event === "Progress"));
    assert.equal(progress.reduce((n, p) => n + p.data.chunkLength, 0), pkg.length);
    assert.ok(fs.readFileSync(exe).equals(pkg), "the executable is the package");
    assert.equal(fs.statSync(exe).mode & 0o777, 0o750);
    assert.deepEqual(fs.readdirSync(path.dirname(exe)), ["kestralune"]);

    // The restart starts the file now at the executable's path, not the replaced image.
    await app.call("plugin:process|restart", {}).catch(() => null);
    assert.deepEqual(await app.waitExit(), { code: 0 });
    fresh = await waitFor("the updated instance's window", () =>
      topWindows().find((w) => w.name === "Kestralune" && w.pid !== app.pid && w.pid !== 0),
    );
    assert.equal(fs.readlinkSync(`/proc/${fresh.pid}/exe`), exe);
    xprobe("close", String(fresh.id));
    await waitFor("the updated instance to end", () => !isAlive(fresh.pid));
  } finally {
    if (fresh && isAlive(fresh.pid)) process.kill(fresh.pid, "SIGKILL");
    await app.stop();
    stop();
  }
});

test("an older release offered as a newer one is refused in the update modal; the executable stays", async () => {
  const { app, untouched, stop } = await updateWorld("update-replay", { version: "9.9.9", signedAs: "2.0.0" });
  try {
    await app.start();
    // The silent check at start offers it; the modal deploys it as the user would.
    await waitFor("the update modal", () => app.exec("return document.querySelector('#update-available')?.textContent"));
    assert.equal(await app.exec("return document.querySelector('#update-available').textContent"), "v9.9.9");
    await app.exec("document.querySelector('#deploy-upgrade').click()");
    const error = await waitFor("the modal's error", () => app.exec("return document.querySelector('#update-error')?.textContent"));
    assert.equal(error,
      "⚠ Failed to verify update: the package is signed as version 2.0.0, which is not newer than the running version 2.1.20");
    assert.deepEqual(await app.exec("return [...document.querySelectorAll('#update-modal button')].map((b) => b.textContent)"),
      ["Postpone", "Deploy Upgrade"]);
    untouched();
  } finally {
    await app.stop();
    stop();
  }
});

test("closing the window during a download ends the process with 0 and leaves no download behind", async () => {
  const { app, untouched, stop } = await updateWorld("update-close", { hold: true });
  try {
    await app.start();
    await app.exec(
      `const b = window.__KESTRALUNE__;
       window.__reports = [];
       b.listen("update-download-progress", (e) => window.__reports.push(e.payload.event));
       b.invoke("plugin:updater|check").then(() => b.invoke("plugin:updater|download_and_install"));`,
    );
    await waitFor("the download", async () => (await app.exec("return window.__reports")).includes("Progress"));
    assert.equal(fs.readdirSync(path.dirname(app.binary)).length, 2, "the download is beside the executable");
    xprobe("close", String(app.window.id));
    assert.deepEqual(await app.waitExit(), { code: 0 });
    untouched();
  } finally {
    await app.stop();
    stop();
  }
});
