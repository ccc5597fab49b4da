import { describe, expect, test } from "vitest";
import { formatBytes } from "../../src/logic/format";
import {
  DEMO_NOTES, demoMessage, demoStep, INITIAL_PROGRESS, NETWORK_ERROR, noteLines, RELAUNCH_ERROR, updateProgress,
  type UpdateAction, type UpdateProgress,
} from "../../src/logic/update";

const run = (actions: UpdateAction[], from: UpdateProgress = INITIAL_PROGRESS) => actions.reduce(updateProgress, from);
const started = (contentLength?: number): UpdateAction => ({
  type: "download", event: { event: "Started", data: contentLength === undefined ? {} : { contentLength } },
});
const chunk = (n: number): UpdateAction => ({ type: "download", event: { event: "Progress", data: { chunkLength: n } } });
const finished: UpdateAction = { type: "download", event: { event: "Finished" } };

describe("a real update", () => {
  test("the stages of a download of known size", () => {
    const steps: [UpdateAction, Partial<UpdateProgress>][] = [
      [{ type: "start" }, { installing: true, percent: 0, message: "[ NEGOTIATING VERIFICATION TOKENS ]" }],
      [started(2000), { expected: 2000, message: "[ CONNECTED - RETRIEVING ARCHIVE ]" }],
      [chunk(500), { received: 500, percent: 25, message: "[ DOWNLOADING PACKAGE - 25% ]" }],
      [chunk(999), { received: 1499, percent: 74, message: "[ DOWNLOADING PACKAGE - 74% ]" }],
      [chunk(501), { received: 2000, percent: 100 }],
      [finished, { percent: 100, message: "[ INSTALLING - DEPLOYING BINARIES ]", finished: false }],
      [{ type: "installed" }, { message: "[ INSTALLATION COMPLETE - REBOOTING APPLICATION ]", finished: true, installing: true, error: null }],
    ];
    let s = INITIAL_PROGRESS;
    for (const [action, expected] of steps) {
      s = updateProgress(s, action);
      expect(s).toMatchObject(expected);
    }
  });

  // A server that announced fewer bytes than it sent took the bar past its end.
  test("more bytes than announced stop the percentage at 100", () => {
    const s = run([{ type: "start" }, started(1000), chunk(800), chunk(700)]);
    expect(s.percent).toBe(100);
    expect(s.message).toBe("[ DOWNLOADING PACKAGE - 100% ]");
    expect(s.received).toBe(1500);
  });

  test("an unknown size shows the received size instead of a percentage", () => {
    const s = run([{ type: "start" }, started(), chunk(1536), chunk(1536)]);
    expect(s).toMatchObject({ expected: 0, percent: 0, received: 3072, message: "[ DOWNLOADING PACKAGE - 3 KB ]" });
  });

  test("a failure brings the buttons back with the service's text, or the network text", () => {
    const failed = run([{ type: "start" }, started(10), chunk(5), { type: "failed", error: "Failed to verify update: bad signature" }]);
    expect(failed).toMatchObject({ installing: false, finished: false, error: "Failed to verify update: bad signature" });
    expect(run([{ type: "start" }, { type: "failed", error: "" }]).error).toBe(NETWORK_ERROR);
    // The next attempt starts clean.
    expect(updateProgress(failed, { type: "start" })).toMatchObject({ installing: true, error: null, percent: 0, received: 0, expected: 0 });
  });

  // A failed restart used to leave the modal without any button.
  test("a failed restart after the install shows its error on the finished modal", () => {
    const s = run([{ type: "start" }, started(10), chunk(10), finished, { type: "installed" }, { type: "relaunchFailed" }]);
    expect(s).toMatchObject({ finished: true, error: RELAUNCH_ERROR });
  });
});

describe("the demonstration", () => {
  test.each<[number, string]>([
    [15, "[ ESTABLISHING SECURE TUNNEL ]"],
    [15.5, "[ DOWNLOADING PACKAGE - 15% ]"],
    [64, "[ DOWNLOADING PACKAGE - 64% ]"],
    [66, "[ DECRYPTION & CHECKSUM VERIFICATION ]"],
    [85, "[ DECRYPTION & CHECKSUM VERIFICATION ]"],
    [90, "[ OVERWRITING PACKAGES NATIVELY ]"],
    [99.9, "[ RELAUNCHING SYSTEM HOOKS ]"],
  ])("at %d: %s", (t, message) => {
    expect(demoMessage(t, Math.floor(t))).toBe(message);
  });

  test("steps of 2 plus a random amount below 8, to success at 100", () => {
    const start = { ...INITIAL_PROGRESS, installing: true, expected: 48_234_850 };
    let step = demoStep(start, 0, 0.5);
    expect(step).toMatchObject({ t: 6, done: false, state: { percent: 6, received: 2_894_091, message: "[ ESTABLISHING SECURE TUNNEL ]" } });
    step = demoStep(step.state, 97, 0);
    expect(step).toMatchObject({ t: 99, done: false, state: { percent: 99 } });
    step = demoStep(step.state, step.t, 0.9999);
    expect(step).toMatchObject({
      t: 100, done: true,
      state: { percent: 100, received: 48_234_850, message: "[ UPGRADE SUCCESSFUL - STANDBY FOR RELAUNCH ]", finished: false },
    });
  });
});

test("release notes: a line starting with '-' is a bullet of the text from its third character", () => {
  expect(noteLines("- FIXED: a\r\nplain line\n-x\n")).toEqual([
    { bullet: true, text: "FIXED: a" }, { bullet: false, text: "plain line" }, { bullet: true, text: "" }, { bullet: false, text: "" },
  ]);
  expect(noteLines(null)).toEqual([]);
  expect(noteLines(DEMO_NOTES).map((l) => l.text.split(":")[0])).toEqual(["OVERHAUL", "FIXED", "ENHANCED", "SECURITY", "STABILITY"]);
});

test.each([
  [0, "0 Bytes"],
  [1023, "1023 Bytes"],
  [1536, "1.5 KB"],
  [1048576, "1 MB"],
  [48_234_850, "46 MB"],
  [5 * 1024 ** 4, "5120 GB"],
])("formatBytes(%d) is %s", (n, text) => expect(formatBytes(n)).toBe(text));
