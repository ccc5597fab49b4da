import { describe, expect, test } from "vitest";
import {
  buildFileIndex, diffScanLogs, parseScanLog, searchFileIndex, trendOf, type ScanLog, type ScanLogEntry,
} from "../../src/logic/scanLogs";

// A log from groups written as [pivot, [duplicate, similarity]...].
type GroupSpec = [string, ...[string, number | null][]];
function log(...groups: GroupSpec[]): ScanLog {
  const entry = (path: string): ScanLogEntry => ({
    path, format: "MP3", bitrate: 320, duration: 180, rms_loudness: 0.2, volume_tag: "Good",
  });
  return {
    scan_timestamp: "2026-03-07T09:05:00",
    kestralune_version: "1.0.216",
    total_groups: groups.length,
    groups: groups.map(([pivot, ...dups], i) => ({
      group_id: i + 1,
      pivot_file: entry(pivot),
      duplicates: dups.map(([path, s]) => ({ ...entry(path), similarity_to_pivot: s })),
    })),
  };
}

// What a diff comes to, in paths.
function summary(a: ScanLog, b: ScanLog) {
  const d = diffScanLogs(a, b);
  return {
    merged: d.merged.map((m) => [m.pivotPath, m.previousPivots]),
    split: d.split.map((s) => [s.pivotPath, s.newPivots]),
    scoreChanged: d.scoreChanged.map((c) => [c.pivotPath, c.isMembershipChanged, c.changes.map((x) => [x.path, x.scoreA, x.scoreB, x.delta])]),
    unchanged: d.unchanged.map((u) => u.pivotPath),
  };
}
const none = { merged: [], split: [], scoreChanged: [], unchanged: [] };

describe("diffScanLogs", () => {
  const base = log(["/p1", ["/d1", 95], ["/d2", 100]], ["/p2", ["/e1", 88]]);
  test.each<[string, ScanLog, ScanLog, Partial<ReturnType<typeof summary>>]>([
    ["identical logs: every group unchanged", base, base, { unchanged: ["/p1", "/p2"] }],
    ["95.0 to 96.5 is a score change of +1.5", base, log(["/p1", ["/d1", 96.5], ["/d2", 100]], ["/p2", ["/e1", 88]]),
      { scoreChanged: [["/p1", false, [["/d1", 95, 96.5, 1.5]]]], unchanged: ["/p2"] }],
    ["a move of exactly 1.0 is not listed", base, log(["/p1", ["/d1", 96], ["/d2", 99]], ["/p2", ["/e1", 88]]),
      { unchanged: ["/p1", "/p2"] }],
    // 95.1 - 94.1 is 1.0000000000000142 in binary fractions.
    ["a move of exactly 1.0 between decimals is not listed either", log(["/p", ["/d", 94.1]]), log(["/p", ["/d", 95.1]]),
      { unchanged: ["/p"] }],
    ["a falling score has a negative delta", base, log(["/p1", ["/d1", 95], ["/d2", 97.5]], ["/p2", ["/e1", 88]]),
      { scoreChanged: [["/p1", false, [["/d2", 100, 97.5, -2.5]]]], unchanged: ["/p2"] }],
    ["a B group holding two A pivots is merged and not compared for scores", base, log(["/p1", ["/d1", 50], ["/d2", 100], ["/p2", 90], ["/e1", 89]]),
      { merged: [["/p1", ["/p1", "/p2"]]] }],
    ["an A group whose members went to two B groups is split", base, log(["/p1", ["/d1", 95]], ["/d2", ["/x", 99]], ["/p2", ["/e1", 88]]),
      { split: [["/p1", ["/p1", "/d2"]]], unchanged: ["/p2"] }],
    ["a group only in B (new pivot, members absent from A) is in no list", base,
      log(["/p1", ["/d1", 95], ["/d2", 100]], ["/p2", ["/e1", 88]], ["/new", ["/new2", 97]]),
      { unchanged: ["/p1", "/p2"] }],
    ["a group only in A is in no list", base, log(["/p1", ["/d1", 95], ["/d2", 100]]), { unchanged: ["/p1"] }],
    ["another duplicate set is a membership change, with the shared duplicates' moves", base,
      log(["/p1", ["/d1", 90], ["/n1", 80]], ["/p2", ["/e1", 88]]),
      { scoreChanged: [["/p1", true, [["/d1", 95, 90, -5]]]], unchanged: ["/p2"] }],
    ["a membership change without score moves is listed too", base, log(["/p1", ["/d2", 100], ["/d1", 95], ["/n1", 80]], ["/p2", ["/e1", 88]]),
      { scoreChanged: [["/p1", true, []]], unchanged: ["/p2"] }],
    ["the duplicates' order does not matter", base, log(["/p1", ["/d2", 100], ["/d1", 95]], ["/p2", ["/e1", 88]]),
      { unchanged: ["/p1", "/p2"] }],
    ["a similarity the core could not compute counts as 0", log(["/p", ["/d", null]]), log(["/p", ["/d", 40]]),
      { scoreChanged: [["/p", false, [["/d", 0, 40, 40]]]] }],
    ["logs without groups", { ...base, groups: [] }, { ...base, groups: [] }, {}],
  ])("%s", (_what, a, b, expected) => {
    expect(summary(a, b)).toEqual({ ...none, ...expected });
  });

  test("pivots in first-seen order", () => {
    const a = log(["/a", ["/a1", 90]], ["/b", ["/b1", 90]], ["/c", ["/c1", 90]]);
    const b = log(["/x", ["/c1", 90], ["/a", 90], ["/b1", 90], ["/c", 90]]);
    expect(summary(a, b).merged).toEqual([["/x", ["/c", "/a", "/b"]]]);
  });
});

describe("reading a log file", () => {
  const good = JSON.stringify(log(["/p", ["/d", 97.5]]));

  test("a log as the core writes it", () => {
    expect(parseScanLog(good)).toEqual(log(["/p", ["/d", 97.5]]));
  });

  test("missing groups count as empty; missing display fields take plain values", () => {
    expect(parseScanLog('{"scan_timestamp": "2026-03-07T09:05:00"}')).toEqual({
      scan_timestamp: "2026-03-07T09:05:00", kestralune_version: "", total_groups: 0, groups: [],
    });
    const sparse = parseScanLog('{"groups": [{"pivot_file": {"path": "/p"}, "duplicates": [{"path": "/d"}]}]}');
    expect(sparse.groups[0]).toEqual({
      group_id: 1,
      pivot_file: { path: "/p", format: "", bitrate: 0, duration: null, rms_loudness: null, volume_tag: "" },
      duplicates: [{ path: "/d", format: "", bitrate: 0, duration: null, rms_loudness: null, volume_tag: "", similarity_to_pivot: null }],
    });
  });

  // Valid JSON of another shape used to reach the views and crash them.
  test.each([
    ["not JSON", "{oops", /JSON/],
    ["a list", "[1, 2]", /log: expected an object/],
    ["groups that are no list", '{"groups": {"a": 1}}', /log\.groups: expected a list/],
    ["a group that is no object", '{"groups": [3]}', /groups\[0\]: expected an object/],
    ["a group without its pivot", '{"groups": [{"duplicates": []}]}', /groups\[0\]\.pivot_file: expected an object/],
    ["a pivot without a path", '{"groups": [{"pivot_file": {"format": "MP3"}, "duplicates": []}]}', /pivot_file\.path: expected a string/],
    ["a similarity as text", '{"groups": [{"pivot_file": {"path": "/p"}, "duplicates": [{"path": "/d", "similarity_to_pivot": "97"}]}]}', /duplicates\[0\]\.similarity_to_pivot/],
    ["a group count as an object", '{"total_groups": {"n": 1}}', /log\.total_groups/],
    ["a version as a number", '{"kestralune_version": 1}', /log\.kestralune_version/],
  ])("%s is refused", (_what, text, message) => {
    expect(() => parseScanLog(text)).toThrow(message);
  });
});

describe("file index", () => {
  const a = log(["/m/b/Pivot.flac", ["/m/a/zeta.mp3", 95], ["/m/a/Alpha.mp3", 90]]);
  const b = log(["/m/b/Pivot.flac", ["/m/a/zeta.mp3", 97], ["/m/c/only-b.ogg", 99]], ["/m/a/Alpha.mp3", ["/m/x.mp3", 80]]);

  test("every file of either log, by file name, each side with its pivot and similarity", () => {
    const index = buildFileIndex(a, b);
    expect(index.map((e) => [e.filename, e.inA, e.inB])).toEqual([
      ["Alpha.mp3", true, true], ["only-b.ogg", false, true], ["Pivot.flac", true, true], ["x.mp3", false, true], ["zeta.mp3", true, true],
    ]);
    const pivot = index.find((e) => e.filename === "Pivot.flac")!;
    expect([pivot.a?.similarity, pivot.b?.similarity]).toEqual([100, 100]);
    const alpha = index.find((e) => e.filename === "Alpha.mp3")!;
    expect([alpha.a?.pivot, alpha.a?.similarity, alpha.b?.pivot, alpha.b?.similarity]).toEqual(["/m/b/Pivot.flac", 90, "/m/a/Alpha.mp3", 100]);
    expect(buildFileIndex(a, null).every((e) => e.inA && !e.inB && e.b === undefined)).toBe(true);
  });

  test.each([
    ["", 5],
    ["  ZETA ", 1],
    ["/m/a/", 2],
    ["nothing", 0],
  ])("search %j finds %d", (q, n) => {
    expect(searchFileIndex(buildFileIndex(a, b), q)).toHaveLength(n);
  });

  test.each<[string, number, number, string, string | null]>([
    ["same pivot, up more than 1", 95, 97, "▲", "green"],
    ["same pivot, down more than 1", 95, 93, "▼", "red"],
    ["same pivot, within 1", 95, 96, "→", null],
    ["another pivot", 95, 95, "→", "amber"],
  ])("trend: %s", (what, sa, sb, mark, colour) => {
    const pivotB = what === "another pivot" ? "/q" : "/p";
    const [entry] = buildFileIndex(log(["/p", ["/d", sa]]), log([pivotB, ["/d", sb]])).filter((e) => e.path === "/d");
    expect(trendOf(entry)).toEqual({ mark, colour });
  });

  test("a file in one log only has no trend", () => {
    const entry = buildFileIndex(a, b).find((e) => e.filename === "only-b.ogg")!;
    expect(trendOf(entry)).toBeNull();
  });
});
