// The end-to-end harness: WebKitWebDriver driving the automation-enabled build in a real
// window under Xvfb, the X11 probe, and the headless command runner. Used by the
// *.e2e.mjs files; importing it registers the hooks that start and stop the driver.
import { before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

export const here = path.dirname(fileURLToPath(import.meta.url));
export const APP = process.env.KL_APP;
export const E2E_APP = process.env.KL_E2E_APP;
export const XPROBE = process.env.KL_XPROBE;
export const INVOKE = process.env.KL_INVOKE;
const WEBDRIVER = process.env.KL_WEBDRIVER || "WebKitWebDriver";
export const OUT = process.env.KL_E2E_OUT || fs.mkdtempSync("/tmp/kl-e2e-");
export const ORIGIN = "kestralune://localhost";

fs.rmSync(OUT, { recursive: true, force: true });
fs.mkdirSync(OUT, { recursive: true });

let driverProc;
let driverUrl;
const sessions = new Set();

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

export async function wd(method, url, body) {
  const res = await fetch(driverUrl + url, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60000),
  });
  const json = await res.json();
  if (res.status !== 200) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
  return json.value;
}

export async function waitFor(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

export function xprobe(...args) {
  const r = spawnSync(XPROBE, args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`kl-xprobe ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

export const topWindows = () => JSON.parse(xprobe("windows"));

const CLOCK_TICK = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout) || 100;

// Processor time (user and system, in seconds) used so far by process pid and all its
// descendants: the application with its web and network processes.
export function cpuSeconds(pid) {
  const procs = [];
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${d}/stat`, "utf8");
    } catch {
      continue; // ended meanwhile
    }
    // The fields after the name in parentheses: state, parent, ... utime (12th), stime.
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    procs.push({ pid: Number(d), parent: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) });
  }
  let ticks = 0;
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    for (const q of procs) {
      if (q.pid === p) ticks += q.ticks;
      if (q.parent === p) todo.push(q.pid);
    }
  }
  return ticks / CLOCK_TICK;
}

// The share of one processor the application used while it was left alone for ms
// milliseconds. Processor time used is an upper bound whatever else the machine runs.
export async function restingShare(app, ms) {
  const before = cpuSeconds(app.pid);
  const t0 = performance.now();
  await sleep(ms);
  const used = cpuSeconds(app.pid) - before;
  return used / ((performance.now() - t0) / 1000);
}

export function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// One run of the test build, started by the driver, with its own home folders.
export class App {
  constructor(name, reuse, binary = E2E_APP) {
    this.dir = reuse ? reuse.dir : path.join(OUT, name);
    this.binary = binary;
    fs.mkdirSync(this.dir, { recursive: true });
  }

  async start() {
    const caps = {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary: "/bin/sh", args: [path.join(here, "launch.sh"), this.dir, this.binary] },
        },
      },
    };
    fs.rmSync(path.join(this.dir, "status"), { force: true });
    // The driver waits for the application to reach it; an application that ends first
    // (it could not start) fails the test at once instead.
    const created = wd("POST", "/session", caps);
    let connected = false;
    const ended = waitFor("the application", () => connected || this.status() !== null, 60000).then(() => {
      if (!connected)
        throw new Error(`the application ended with ${this.status()} before the driver reached it: ${this.stderr()}`);
    });
    created.catch(() => {});
    ended.catch(() => {});
    let s;
    try {
      s = await Promise.race([created, ended.then(() => created)]);
    } finally {
      connected = true;
    }
    this.id = s.sessionId;
    sessions.add(this);
    this.pid = Number(fs.readFileSync(path.join(this.dir, "pid"), "utf8"));
    await waitFor("the page", () =>
      this.exec("return document.readyState === 'complete' && !!window.__KESTRALUNE__ && location.href"),
    );
    this.window = await waitFor("the window", () => topWindows().find((w) => w.name === "Kestralune"));
    return this;
  }

  exec(script, ...args) {
    return wd("POST", `/session/${this.id}/execute/sync`, { script, args });
  }

  execAsync(script, ...args) {
    return wd("POST", `/session/${this.id}/execute/async`, { script, args });
  }

  // A command through the page's bridge: {ok: value} or {err: value}; raw bytes as {bytes: [...]}.
  call(cmd, args) {
    return this.execAsync(
      `const [cmd, args, done] = arguments;
       window.__KESTRALUNE__.invoke(cmd, args).then(
         (v) => done(v instanceof Uint8Array ? { bytes: Array.from(v) } : { ok: v }),
         (e) => done({ err: e }));`,
      cmd,
      args,
    );
  }

  // A request to the bridge made by hand, with the key given (null: no key header).
  rawCall(cmd, args, key) {
    return this.execAsync(
      `const [url, args, key, done] = arguments;
       const headers = { "Content-Type": "application/json" };
       if (key !== null) headers["Kestralune-Bridge-Key"] = key;
       fetch(url, { method: "POST", headers, body: JSON.stringify(args) })
         .then(async (r) => done({ status: r.status, body: await r.text() }), (e) => done({ error: String(e) }));`,
      `${ORIGIN}/ipc/${encodeURIComponent(cmd)}`,
      args,
      key,
    );
  }

  status() {
    const f = path.join(this.dir, "status");
    return fs.existsSync(f) ? Number(fs.readFileSync(f, "utf8")) : null;
  }

  waitExit(timeoutMs = 10000) {
    return waitFor("the application to end", () => (this.status() === null ? null : { code: this.status() }), timeoutMs);
  }

  stderr() {
    return fs.readFileSync(path.join(this.dir, "stderr"), "utf8");
  }

  async stop() {
    if (!sessions.has(this)) return;
    sessions.delete(this);
    try {
      await wd("DELETE", `/session/${this.id}`);
    } catch {
      // the application may already have ended
    }
    try {
      if (this.pid) process.kill(this.pid, "SIGKILL");
    } catch {
      // it ended by itself meanwhile
    }
  }
}

export async function withApp(name, fn, reuse) {
  const app = new App(name, reuse);
  await app.start();
  try {
    return await fn(app);
  } finally {
    await app.stop();
  }
}

export function invokeHeadless(lines) {
  const home = fs.mkdtempSync(path.join(OUT, "invoke-"));
  const r = spawnSync(INVOKE, [], {
    input: lines.map((l) => JSON.stringify(l)).join("\n") + "\n",
    encoding: "utf8",
    maxBuffer: 1 << 28, // a waveform's answer takes megabytes
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, ".local/share"),
      XDG_CACHE_HOME: path.join(home, ".cache"),
      XDG_CONFIG_HOME: path.join(home, ".config"),
    },
  });
  assert.equal(r.status, 0, r.stderr);
  // Other lines (the schema step's warning) are not JSON.
  return r.stdout.split("\n").filter((l) => l.startsWith("{")).map((l) => JSON.parse(l)).filter((l) => "cmd" in l);
}

before(async () => {
  for (const [name, file] of Object.entries({ KL_APP: APP, KL_E2E_APP: E2E_APP, KL_XPROBE: XPROBE, KL_INVOKE: INVOKE })) {
    if (!file || !fs.existsSync(file)) throw new Error(`${name} (${file}) is missing: build every target first`);
  }
  const port = await freePort();
  driverUrl = `http://127.0.0.1:${port}`;
  // The driver ends when this process does, however it ends: the shell in between stops
  // it once its standard input (our end of a pipe) closes.
  driverProc = spawn("/bin/sh", ["-c", '"$0" --port="$1" & pid=$!; read _; kill $pid', WEBDRIVER, String(port)], {
    stdio: ["pipe", "ignore", "inherit"],
  });
  await waitFor("WebKitWebDriver", async () => (await wd("GET", "/status")).ready);
});

after(async () => {
  for (const s of [...sessions]) await s.stop();
  if (driverProc) driverProc.stdin.end();
});

