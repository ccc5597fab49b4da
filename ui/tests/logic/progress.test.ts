import { describe, expect, test } from "vitest";
import type { LedgerTick, ScanPhase, ScanProgress } from "../../src/api/types";
import {
  countLine, elapsedSeconds, overallScanPercent, phaseLabel, prependTicks, remainingTimeText, stagePercents,
  titleChipLabel, type ScanMode,
} from "../../src/logic/progress";

const progress = (phase: ScanPhase, totalFiles = 0, filesProcessed = 0): ScanProgress => ({
  phase, totalFiles, filesProcessed, currentFile: "", groupsFound: 0,
});

describe("stage and overall percentages", () => {
  test.each<[string, ScanProgress | null, ScanMode, [number, number, number], number]>([
    ["no progress", null, "deep", [0, 0, 0], 0],
    ["indexing", progress("ScanningDirectories"), "deep", [50, 0, 0], 3],
    ["10 of 40 fingerprinted", progress("Fingerprinting", 40, 10), "deep", [100, 25, 0], 25],
    ["nothing to fingerprint yet", progress("Fingerprinting", 0, 0), "deep", [100, 0, 0], 5],
    ["a worker past the total", progress("Fingerprinting", 10, 12), "deep", [100, 100, 0], 85],
    ["comparing at 40 %", progress("Comparing", 100, 40), "deep", [100, 100, 40], 91],
    ["comparing past 100", progress("Comparing", 100, 130), "deep", [100, 100, 100], 100],
    ["completed", progress("Completed", 9, 9), "deep", [100, 100, 100], 100],
    ["cancelled", progress("Cancelled"), "deep", [0, 0, 0], 0],
    ["quick, indexing", progress("ScanningDirectories"), "quick", [50, 0, 0], 50],
    ["quick, fingerprinting", progress("Fingerprinting", 40, 10), "quick", [100, 0, 0], 100],
    ["quick, completed", progress("Completed", 4, 4), "quick", [100, 0, 0], 100],
  ])("%s", (_what, p, mode, [indexing, hashing, comparing], overall) => {
    expect(stagePercents(p, mode)).toEqual({ indexing, hashing, comparing });
    expect(overallScanPercent(p, mode)).toBe(overall);
  });
});

describe("estimated time left", () => {
  test.each<[string, ScanProgress, number, string]>([
    ["50 of 200 after 20 s", progress("Fingerprinting", 200, 50), 20, "00:01:00"],
    ["fewer than 5 done", progress("Fingerprinting", 200, 4), 20, "CALCULATING..."],
    ["only 3 s elapsed", progress("Fingerprinting", 200, 50), 3, "CALCULATING..."],
    ["no total", progress("Fingerprinting", 0, 5), 20, "CALCULATING..."],
    ["more done than the total", progress("Fingerprinting", 10, 12), 30, "00:00:00"],
    ["a long way to go", progress("Fingerprinting", 100000, 5), 4, "22:13:16"],
    ["comparing", progress("Comparing", 100, 10), 20, "FINALIZING..."],
    ["completed, the results being prepared", progress("Completed", 167, 167), 20, "FINALIZING..."],
    ["indexing", progress("ScanningDirectories"), 20, "ESTIMATING..."],
  ])("%s", (_what, p, elapsed, text) => {
    expect(remainingTimeText(p, elapsed)).toBe(text);
  });
});

test.each<[ScanPhase | undefined, string, string]>([
  ["ScanningDirectories", "INDEXING FILE SYSTEM DIRECTORIES", "WALKING DIRECTORIES ("],
  ["Fingerprinting", "EXTRACTING AUDIO FINGERPRINTS", "FINGERPRINTING ("],
  ["Comparing", "PERFORMING AUDIO COMPARISONS", "COMPARING ACOUSTIC TOKENS ("],
  ["Completed", "SCAN RUN COMPLETED", "COMPARING ACOUSTIC TOKENS ("],
  ["Cancelled", "SCAN RUN ABORTED", "COMPARING ACOUSTIC TOKENS ("],
  [undefined, "ENGINE IDLE", "COMPARING ACOUSTIC TOKENS ("],
])("phase %s: panel label and title-bar chip", (phase, label, chip) => {
  expect(phaseLabel(phase)).toBe(label);
  expect(titleChipLabel(phase)).toBe(chip);
});

test.each<[ScanProgress, number, string]>([
  [progress("ScanningDirectories"), 3, "FILES FOUND: --"],
  [progress("Fingerprinting", 40, 10), 25, "PROCESSED: 10 / 40"],
  [progress("Comparing", 100, 40), 91, "COMPLETED: 91%"],
  [progress("Completed", 9, 9), 100, "PROCESSED: 9 / 9"],
])("count line %#", (p, overall, text) => expect(countLine(p, overall)).toBe(text));

describe("the ledger list", () => {
  const tick = (n: number): LedgerTick => ({ filename: `f${n}`, ext: "mp3", ms: n, size_kb: 1 });
  test("newest first; the 101st tick drops the oldest", () => {
    let list: LedgerTick[] = [];
    for (let i = 1; i <= 100; i++) list = prependTicks(list, [tick(i)]);
    expect(list).toHaveLength(100);
    list = prependTicks(list, [tick(101)]);
    expect(list).toHaveLength(100);
    expect(list[0].filename).toBe("f101");
    expect(list[99].filename).toBe("f2");
  });
  test("a frame's batch goes in front in arrival order, newest first", () => {
    const list = prependTicks([tick(1)], [tick(2), tick(3)]);
    expect(list.map((t) => t.filename)).toEqual(["f3", "f2", "f1"]);
    expect(prependTicks([], Array.from({ length: 250 }, (_, i) => tick(i))).map((t) => t.ms).slice(0, 2)).toEqual([249, 248]);
  });
});

test.each([
  ["running 20 s", 20_000, 0, null, 20],
  ["paused 30 s before", 50_000, 30_000, null, 20],
  ["paused now for 30 s", 50_000, 0, 20_000, 20],
  ["both", 80_000, 30_000, 50_000, 20],
  ["clock before the start", -5_000, 0, null, 0],
])("elapsed time, %s", (_what, now, pausedMs, pauseStart, seconds) => {
  expect(elapsedSeconds(now, 0, pausedMs, pauseStart)).toBe(seconds);
});
