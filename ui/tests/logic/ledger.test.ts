import { describe, expect, test } from "vitest";
import type { ScannedFileInfo } from "../../src/api/types";
import {
  INITIAL_SORT, ledgerBitrate, ledgerRows, ledgerRuntime, ledgerSize, ledgerTimestamp, ledgerTotals, nextSort, velocityText,
  type LedgerFilter, type LedgerSort,
} from "../../src/logic/ledger";

const rec = (filePath: string, over: Partial<ScannedFileInfo> = {}): ScannedFileInfo => ({
  filePath, format: "MP3", fileSize: 1000, bitrate: 320, duration: 200, lastModified: 1_700_000_000_000, status: "Healthy", ...over,
});

const RECORDS = [
  rec("/music/b.mp3", { fileSize: 300, status: "Duplicate", bitrate: 128 }),
  rec("/music/A.flac", { format: "FLAC", fileSize: 900, status: "Healthy", bitrate: 900 }),
  rec("/music/c.mp3", { fileSize: 300, status: "Exact Duplicate", bitrate: 128 }),
  rec("/music/broken.mp3", { fileSize: 10, status: "Corrupted", bitrate: 0, duration: null }),
  rec("/other/d.ogg", { format: "OGG", fileSize: 300, status: "Healthy", bitrate: 160 }),
];
const paths = (rows: ScannedFileInfo[]) => rows.map((r) => r.filePath);
const sortBy = (key: LedgerSort["key"], direction: LedgerSort["direction"] = "asc"): LedgerSort => ({ key, direction });

describe("ledger rows", () => {
  test.each<[string, string, LedgerFilter, string[]]>([
    ["everything, by path", "", "all", ["/music/A.flac", "/music/b.mp3", "/music/broken.mp3", "/music/c.mp3", "/other/d.ogg"]],
    ["a search in the path, trimmed and in any case", "  MUSIC/B ", "all", ["/music/b.mp3", "/music/broken.mp3"]],
    ["a search in the format", "flac", "all", ["/music/A.flac"]],
    ["a blank search keeps all", "   ", "healthy", ["/music/A.flac", "/other/d.ogg"]],
    ["duplicate copies leave out exact duplicates", "", "duplicate", ["/music/b.mp3"]],
    ["corrupted", "", "corrupted", ["/music/broken.mp3"]],
    ["search and filter together", "ogg", "healthy", ["/other/d.ogg"]],
    ["nothing matches", "wav", "all", []],
  ])("%s", (_what, search, filter, expected) => {
    expect(paths(ledgerRows(RECORDS, search, filter, INITIAL_SORT))).toEqual(expected);
  });

  test.each<[LedgerSort, string[]]>([
    // Equal sizes keep the scan's order, in both directions.
    [sortBy("fileSize"), ["/music/broken.mp3", "/music/b.mp3", "/music/c.mp3", "/other/d.ogg", "/music/A.flac"]],
    [sortBy("fileSize", "desc"), ["/music/A.flac", "/music/b.mp3", "/music/c.mp3", "/other/d.ogg", "/music/broken.mp3"]],
    // Texts in lower case by character code: "exact duplicate" < "healthy".
    [sortBy("status"), ["/music/broken.mp3", "/music/b.mp3", "/music/c.mp3", "/music/A.flac", "/other/d.ogg"]],
    [sortBy("format", "desc"), ["/other/d.ogg", "/music/b.mp3", "/music/c.mp3", "/music/broken.mp3", "/music/A.flac"]],
    // A runtime the core could not compute sorts as 0.
    [sortBy("duration"), ["/music/broken.mp3", "/music/b.mp3", "/music/A.flac", "/music/c.mp3", "/other/d.ogg"]],
  ])("sorted by %j", (sort, expected) => {
    expect(paths(ledgerRows(RECORDS, "", "all", sort))).toEqual(expected);
  });

  test("texts are compared by character code, not by locale", () => {
    const rows = [rec("/m/é.mp3"), rec("/m/z.mp3"), rec("/m/E.mp3")];
    expect(paths(ledgerRows(rows, "", "all", INITIAL_SORT))).toEqual(["/m/E.mp3", "/m/z.mp3", "/m/é.mp3"]);
  });

  test("clicking the active column flips it; another column starts ascending", () => {
    const desc = nextSort(INITIAL_SORT, "filePath");
    expect(desc).toEqual(sortBy("filePath", "desc"));
    expect(nextSort(desc, "filePath")).toEqual(INITIAL_SORT);
    expect(nextSort(desc, "bitrate")).toEqual(sortBy("bitrate"));
  });
});

test("totals: exact duplicates count only in the total", () => {
  expect(ledgerTotals(RECORDS)).toEqual({ total: 5, healthy: 2, duplicate: 1, corrupted: 1 });
  expect(ledgerTotals([])).toEqual({ total: 0, healthy: 0, duplicate: 0, corrupted: 0 });
});

test("cells", () => {
  expect([velocityText(1234.56), velocityText(0), velocityText(-3)]).toEqual(["1235", "0", "0"]);
  expect([ledgerSize(5_000_000), ledgerSize(0), ledgerSize(-1)]).toEqual(["4.77 MB", "0.00 MB", "0.00 MB"]);
  expect([ledgerBitrate(320), ledgerBitrate(0)]).toEqual(["320k", "N/A"]);
  expect([ledgerRuntime(rec("/a", { duration: 185.7 })), ledgerRuntime(rec("/a", { duration: 0 })), ledgerRuntime(RECORDS[3])]).toEqual(["3:05", "0:00", "N/A"]);
  expect(ledgerTimestamp(0)).toBe("N/A");
  expect(ledgerTimestamp(-5)).toBe("N/A");
  // The local format with a four-digit year and two-digit fields.
  const d = new Date(2026, 2, 7, 9, 5, 4);
  const text = ledgerTimestamp(d.getTime());
  expect(text).toContain("2026");
  expect(text).toMatch(/03/);
  expect(text).toMatch(/09.05.04/);
});
