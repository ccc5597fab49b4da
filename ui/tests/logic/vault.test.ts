import { describe, expect, test } from "vitest";
import type { QuarantinedFileInfo } from "../../src/api/vault";
import {
  allShownSelected, exportFormError, exportPercent, filterRecords, isExportDone, restoreAll, restoreTargets,
  toggleAllShown,
} from "../../src/logic/vault";
import { formatBytes } from "../../src/logic/format";

const rec = (originalPath: string, fileSize = 1000): QuarantinedFileInfo => ({
  originalPath, quarantinedPath: "/vault" + originalPath, fileName: originalPath.split("/").pop()!, fileSize,
});

describe("vault view rules", () => {
  test.each<[number, string]>([
    [0, "0 Bytes"], [1, "1 Bytes"], [1023, "1023 Bytes"], [1536, "1.5 KB"], [1048576, "1 MB"], [1234567, "1.18 MB"],
    [5 * 1024 ** 4, "5120 GB"], [-3, "0 Bytes"],
  ])("formatBytes(%d) is %s", (n, s) => expect(formatBytes(n)).toBe(s));

  const records = [rec("/music/Rock/a.mp3"), rec("/music/Jazz/b.flac"), rec("/music/Rock/c.ogg", 0)];

  test("the filter matches the name or the original path, in any case", () => {
    expect(filterRecords(records, "ROCK").map((r) => r.fileName)).toEqual(["a.mp3", "c.ogg"]);
    expect(filterRecords(records, "b.fl").map((r) => r.fileName)).toEqual(["b.flac"]);
    expect(filterRecords(records, "")).toBe(records);
  });

  test("select-all looks at and acts on the shown rows, not on counts", () => {
    const shown = filterRecords(records, "rock");
    // One shown and one hidden row selected: two paths for two rows, yet not all shown rows are ticked.
    const selected = ["/music/Rock/a.mp3", "/music/Jazz/b.flac"];
    expect(allShownSelected(shown, selected)).toBe(false);
    expect(toggleAllShown(shown, selected)).toEqual(["/music/Rock/a.mp3", "/music/Rock/c.ogg"]);
    expect(allShownSelected(shown, ["/music/Rock/c.ogg", "/music/Rock/a.mp3"])).toBe(true);
    expect(toggleAllShown(shown, ["/music/Rock/c.ogg", "/music/Rock/a.mp3"])).toEqual([]);
    expect(allShownSelected([], [])).toBe(false);
    // Restoring takes only the shown selected rows, in selection order.
    expect(restoreTargets(shown, ["/music/Rock/c.ogg", "/music/Jazz/b.flac", "/music/Rock/a.mp3"])).toEqual([
      "/music/Rock/c.ogg", "/music/Rock/a.mp3",
    ]);
  });

  test("a bulk restore goes one file at a time and counts one failure", async () => {
    const marks: (string | null)[] = [];
    const errors: string[] = [];
    const r = await restoreAll(["/a", "/b", "/c"], {
      restore: async (p) => { if (p === "/b") throw "Original location occupied"; },
      onRestoring: (p) => void marks.push(p),
      log: { error: (m: string) => void errors.push(m) },
    });
    expect(r).toEqual({ ok: 2, failed: 1 });
    expect(marks).toEqual(["/a", "/b", "/c", null]);
    expect(errors).toEqual(["Failed to restore quarantined file: /b"]);
  });
});

describe("export dialog rules", () => {
  test.each<[string, string, string | null]>([
    ["", "/usb", "Please select a source folder."],
    ["/music", "", "Please select an export destination."],
    ["/music", "/music", "The export destination cannot be the source folder or lie inside it."],
    ["/music", "/music/backup", "The export destination cannot be the source folder or lie inside it."],
    ["/music/", "/music/backup/", "The export destination cannot be the source folder or lie inside it."],
    ["C:\\Music", "C:\\Music\\Out", "The export destination cannot be the source folder or lie inside it."],
    ["/music", "/music2", null],
    ["/music/sub", "/music", null],
    ["/", "/usb", "The export destination cannot be the source folder or lie inside it."],
  ])("source %s, target %s", (s, t, err) => expect(exportFormError(s, t)).toBe(err));

  test("the core's last phase ends the dialog, and the percentage rounds", () => {
    const p = (phase: string, filesCopied = 1, totalFiles = 3) => ({ phase, filesCopied, totalFiles, currentFile: "" });
    expect(isExportDone(p("complete"))).toBe(true);
    expect(isExportDone(p("completed"))).toBe(true);
    expect(isExportDone(p("copying"))).toBe(false);
    expect(isExportDone(null)).toBe(false);
    expect(exportPercent(p("copying", 2, 3))).toBe(67);
    expect(exportPercent(p("scanning", 0, 0))).toBe(0);
    expect(exportPercent(null)).toBe(0);
  });
});
