// Saved scan logs as the comparison reads them: the check of a file's shape, the changes
// of the groups between two logs, and the per-file index of both.
import { lastComponent } from "./format";

export interface ScanLogEntry {
  path: string;
  format: string;
  bitrate: number;
  // Numbers that were not finite are written as null.
  duration: number | null;
  rms_loudness: number | null;
  volume_tag: string;
  similarity_to_pivot?: number | null;
}

export interface ScanLogGroup {
  group_id: number;
  pivot_file: ScanLogEntry;
  duplicates: ScanLogEntry[];
}

export interface ScanLog {
  scan_timestamp: string;
  kestralune_version: string;
  total_groups: number;
  groups: ScanLogGroup[];
}

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

class ShapeError extends Error {}
function fail(where: string, what: string): never {
  throw new ShapeError(`${where}: ${what}`);
}

// A field of the log: absent takes the fallback; present, it must have the log's type.
function field<T>(o: Obj, key: string, where: string, ok: (v: unknown) => boolean, what: string, fallback: T): T {
  if (!(key in o)) return fallback;
  const v = o[key];
  if (!ok(v)) fail(`${where}.${key}`, `expected ${what}, found ${JSON.stringify(v)}`);
  return v as T;
}
const isString = (v: unknown) => typeof v === "string";
const isNumber = (v: unknown) => typeof v === "number";
const isNumberOrNull = (v: unknown) => v === null || typeof v === "number";

function entry(v: unknown, where: string, duplicate: boolean): ScanLogEntry {
  if (!isObject(v)) fail(where, "expected an object");
  if (typeof v.path !== "string") fail(`${where}.path`, "expected a string");
  const e: ScanLogEntry = {
    path: v.path,
    format: field(v, "format", where, isString, "a string", ""),
    bitrate: field(v, "bitrate", where, isNumber, "a number", 0),
    duration: field(v, "duration", where, isNumberOrNull, "a number", null),
    rms_loudness: field(v, "rms_loudness", where, isNumberOrNull, "a number", null),
    volume_tag: field(v, "volume_tag", where, isString, "a string", ""),
  };
  if (duplicate) e.similarity_to_pivot = field(v, "similarity_to_pivot", where, isNumberOrNull, "a number", null);
  return e;
}

// Reads a log file's text. Throws with what is wrong when the text is not JSON or not a
// scan log, so that nothing of another shape reaches the views.
export function parseScanLog(text: string): ScanLog {
  const doc: unknown = JSON.parse(text);
  if (!isObject(doc)) fail("log", "expected an object");
  const rawGroups = field<unknown[]>(doc, "groups", "log", Array.isArray, "a list", []);
  const groups = rawGroups.map((g, i): ScanLogGroup => {
    const where = `groups[${i}]`;
    if (!isObject(g)) fail(where, "expected an object");
    const dups = field<unknown[]>(g, "duplicates", where, Array.isArray, "a list", []);
    return {
      group_id: field(g, "group_id", where, isNumber, "a number", i + 1),
      pivot_file: entry(g.pivot_file, `${where}.pivot_file`, false),
      duplicates: dups.map((d, j) => entry(d, `${where}.duplicates[${j}]`, true)),
    };
  });
  return {
    scan_timestamp: field(doc, "scan_timestamp", "log", isString, "a string", ""),
    kestralune_version: field(doc, "kestralune_version", "log", isString, "a string", ""),
    total_groups: field(doc, "total_groups", "log", isNumber, "a number", groups.length),
    groups,
  };
}

// A similarity the core could not compute (null) counts as 0.
export const similarityOf = (e: ScanLogEntry) =>
  typeof e.similarity_to_pivot === "number" && Number.isFinite(e.similarity_to_pivot) ? e.similarity_to_pivot : 0;

// "More than 1" between values the log stores with decimals: 95.1 to 96.1 is a move of
// exactly one point, not the 1.0000000000000142 that binary fractions make of it.
const MARGIN = 1e-9;
export const movedMoreThanOne = (d: number) => Math.abs(d) > 1 + MARGIN;

// Where each path stands in one log.
export interface LogIndex {
  pivotOf: Map<string, string>; // member path -> its group's pivot (a pivot maps to itself)
  groupOf: Map<string, ScanLogGroup>; // pivot path -> its group
}

export function indexLog(log: ScanLog): LogIndex {
  const pivotOf = new Map<string, string>();
  const groupOf = new Map<string, ScanLogGroup>();
  for (const g of log.groups) {
    const pivot = g.pivot_file.path;
    groupOf.set(pivot, g);
    pivotOf.set(pivot, pivot);
    for (const d of g.duplicates) pivotOf.set(d.path, pivot);
  }
  return { pivotOf, groupOf };
}

export const isPivotIn = (ix: LogIndex, path: string) => ix.groupOf.has(path);
export const isDuplicateIn = (ix: LogIndex, path: string) => {
  const p = ix.pivotOf.get(path);
  return p !== undefined && p !== path;
};

export interface ScoreChange {
  path: string;
  scoreA: number;
  scoreB: number;
  delta: number;
}

export interface ScanLogDiff {
  merged: { pivotPath: string; groupB: ScanLogGroup; previousPivots: string[] }[];
  split: { pivotPath: string; groupA: ScanLogGroup; newPivots: string[] }[];
  scoreChanged: {
    pivotPath: string;
    groupA: ScanLogGroup;
    groupB: ScanLogGroup;
    changes: ScoreChange[];
    isMembershipChanged: boolean;
  }[];
  unchanged: { pivotPath: string; group: ScanLogGroup }[];
}

const members = (g: ScanLogGroup) => [g.pivot_file, ...g.duplicates];

// The pivots, in the other log, of the group's members that occur there (first seen first).
function pivotsElsewhere(g: ScanLogGroup, other: LogIndex): string[] {
  const seen = new Set<string>();
  for (const m of members(g)) {
    const p = other.pivotOf.get(m.path);
    if (p !== undefined) seen.add(p);
  }
  return [...seen];
}

const byCodeUnits = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
const sortedPaths = (entries: ScanLogEntry[]) => entries.map((e) => e.path).sort(byCodeUnits);

// How the groups of log A changed in log B. Groups whose pivot is a pivot in only one of
// the logs are in no list.
export function diffScanLogs(a: ScanLog, b: ScanLog, ixA = indexLog(a), ixB = indexLog(b)): ScanLogDiff {
  const diff: ScanLogDiff = { merged: [], split: [], scoreChanged: [], unchanged: [] };
  const mergedPivots = new Set<string>();
  const splitPivots = new Set<string>();

  for (const g of b.groups) {
    const previousPivots = pivotsElsewhere(g, ixA);
    if (previousPivots.length > 1) {
      diff.merged.push({ pivotPath: g.pivot_file.path, groupB: g, previousPivots });
      mergedPivots.add(g.pivot_file.path);
    }
  }
  for (const g of a.groups) {
    const newPivots = pivotsElsewhere(g, ixB);
    if (newPivots.length > 1) {
      diff.split.push({ pivotPath: g.pivot_file.path, groupA: g, newPivots });
      splitPivots.add(g.pivot_file.path);
    }
  }

  for (const groupB of b.groups) {
    const pivotPath = groupB.pivot_file.path;
    const groupA = ixA.groupOf.get(pivotPath);
    if (mergedPivots.has(pivotPath) || !groupA || splitPivots.has(pivotPath)) continue;
    const scoresA = new Map(groupA.duplicates.map((d) => [d.path, similarityOf(d)]));
    const changes: ScoreChange[] = [];
    for (const d of groupB.duplicates) {
      const scoreA = scoresA.get(d.path);
      if (scoreA === undefined) continue;
      const scoreB = similarityOf(d);
      if (movedMoreThanOne(scoreB - scoreA)) changes.push({ path: d.path, scoreA, scoreB, delta: scoreB - scoreA });
    }
    const pathsA = sortedPaths(groupA.duplicates);
    const pathsB = sortedPaths(groupB.duplicates);
    const sameMembers = pathsA.length === pathsB.length && pathsA.every((p, i) => p === pathsB[i]);
    if (!sameMembers) diff.scoreChanged.push({ pivotPath, groupA, groupB, changes, isMembershipChanged: true });
    else if (changes.length > 0) diff.scoreChanged.push({ pivotPath, groupA, groupB, changes, isMembershipChanged: false });
    else diff.unchanged.push({ pivotPath, group: groupB });
  }
  return diff;
}

// One file as one log has it.
export interface FileSide {
  pivot: string;
  similarity: number | null; // 100 for a pivot
  volumeTag: string;
  bitrate: number;
  format: string;
  duration: number | null;
  loudness: number | null;
}

export interface FileIndexEntry {
  path: string;
  filename: string;
  inA: boolean;
  inB: boolean;
  a?: FileSide;
  b?: FileSide;
}

// Every file of either log, by file name (locale-aware).
export function buildFileIndex(a: ScanLog | null, b: ScanLog | null): FileIndexEntry[] {
  const entries = new Map<string, FileIndexEntry>();
  const fill = (log: ScanLog | null, side: "a" | "b") => {
    if (!log) return;
    for (const g of log.groups) {
      const pivot = g.pivot_file.path;
      for (const m of members(g)) {
        let e = entries.get(m.path);
        if (!e) {
          e = { path: m.path, filename: lastComponent(m.path), inA: false, inB: false };
          entries.set(m.path, e);
        }
        e[side === "a" ? "inA" : "inB"] = true;
        e[side] = {
          pivot,
          similarity: m === g.pivot_file ? 100 : (m.similarity_to_pivot ?? null),
          volumeTag: m.volume_tag,
          bitrate: m.bitrate,
          format: m.format,
          duration: m.duration,
          loudness: m.rms_loudness,
        };
      }
    }
  };
  fill(a, "a");
  fill(b, "b");
  const collator = new Intl.Collator();
  return [...entries.values()].sort((x, y) => collator.compare(x.filename, y.filename));
}

export function searchFileIndex(entries: FileIndexEntry[], text: string): FileIndexEntry[] {
  const q = text.trim().toLowerCase();
  if (q === "") return entries;
  return entries.filter((e) => e.filename.toLowerCase().includes(q) || e.path.toLowerCase().includes(q));
}

export type TrendColour = "amber" | "green" | "red" | null;

// How a file present in both logs moved: its mark on the B side and the card's tint.
export function trendOf(e: FileIndexEntry): { mark: "▲" | "▼" | "→"; colour: TrendColour } | null {
  if (!e.a || !e.b) return null;
  const d = (e.b.similarity ?? 0) - (e.a.similarity ?? 0);
  const mark = d > 1 + MARGIN ? "▲" : d < -1 - MARGIN ? "▼" : "→";
  const colour: TrendColour = e.a.pivot !== e.b.pivot ? "amber" : mark === "▲" ? "green" : mark === "▼" ? "red" : null;
  return { mark, colour };
}
