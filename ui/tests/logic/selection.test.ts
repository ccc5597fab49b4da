import { describe, expect, test } from "vitest";
import type { DuplicateFileInfo, ScannedFileInfo } from "../../src/api/types";
import {
  folderCounts, isAlbumProtected, isTagged, loudnessBadge, pairwiseSimilarity, roleBadge, tagRichnessScore,
} from "../../src/logic/members";
import { autoSelectGroups, SELECTION_RULES } from "../../src/logic/selection";
import { group, MB, member } from "./helpers";

const scanned = (...paths: string[]): ScannedFileInfo[] =>
  paths.map((filePath) => ({ filePath, format: "MP3", fileSize: 1, bitrate: 0, duration: 1, lastModified: 0, status: "Duplicate" }));

// The rule applied to one group: the member names in their new order, selected ones marked *.
function apply(files: DuplicateFileInfo[], rule: string, { prefix = "", protect = false, scannedFiles = [] as ScannedFileInfo[] } = {}) {
  const [g] = autoSelectGroups([group(...files)], rule, prefix, protect, folderCounts(scannedFiles));
  return g.files.map((m) => (m.isSelectedForDeletion ? "*" : "") + m.fileName);
}

describe("selection rules", () => {
  const a = member({ filePath: "/m/a.mp3", bitrate: 320, fileSize: 9 * MB });
  const b = member({ filePath: "/m/b.mp3", bitrate: 320, fileSize: 10 * MB });
  const c = member({ filePath: "/m/c.mp3", bitrate: 256, fileSize: 12 * MB });

  test.each<[string, DuplicateFileInfo[], string, string, string[]]>([
    ["highest bit rate, then the larger file", [a, b, c], "preferQuality", "", ["b.mp3", "*a.mp3", "*c.mp3"]],
    ["an empty prefix favours nobody", [a, b, c], "preferPrefix", "", ["b.mp3", "*a.mp3", "*c.mp3"]],
    ["the reference prefix first, whatever its case", [a, b, member({ filePath: "/Main/c.mp3", bitrate: 128 })], "preferPrefix", "/main/", ["c.mp3", "*b.mp3", "*a.mp3"]],
    [
      "lossless formats first",
      [a, member({ filePath: "/m/x.flac", format: "FLAC", bitrate: 900 }), member({ filePath: "/m/y.ape", format: "ape", bitrate: 1000 })],
      "preferLossless", "", ["y.ape", "*x.flac", "*a.mp3"],
    ],
    [
      "the oldest file; a time of 0 counts as newest",
      [member({ filePath: "/m/zero.mp3", lastModified: 0 }), member({ filePath: "/m/new.mp3", lastModified: 2000 }), member({ filePath: "/m/old.mp3", lastModified: 1000 })],
      "preferOldest", "", ["old.mp3", "*new.mp3", "*zero.mp3"],
    ],
    [
      "the richest tags, then the tie-breaks",
      [member({ filePath: "/m/plain.mp3", title: "", artist: "Unknown", bitrate: 320 }), member({ filePath: "/m/tagged.mp3", title: "Real Title", genre: "Jazz", hasArtwork: true, bitrate: 128 })],
      "preferRicherTags", "", ["tagged.mp3", "*plain.mp3"],
    ],
    [
      "the keep-first order: similarity, then path",
      [member({ filePath: "/m/z.mp3", similarityToPivot: 90 }), member({ filePath: "/m/y.mp3", similarityToPivot: 100 }), member({ filePath: "/m/x.mp3", similarityToPivot: 100 })],
      "keepFirst", "", ["x.mp3", "*y.mp3", "*z.mp3"],
    ],
    // A similarity the core wrote as null made the comparator answer NaN and the order
    // depend on the sort's internals.
    [
      "a null similarity sorts as 0",
      [member({ filePath: "/m/n1.mp3", similarityToPivot: null }), member({ filePath: "/m/s5.mp3", similarityToPivot: 5 }), member({ filePath: "/m/n0.mp3", similarityToPivot: null }), member({ filePath: "/m/p.mp3", similarityToPivot: 100 })],
      "keepFirst", "", ["p.mp3", "*s5.mp3", "*n0.mp3", "*n1.mp3"],
    ],
    ["an unknown rule keeps the order and re-selects", [c, { ...a, isSelectedForDeletion: true }, b], "nope", "", ["c.mp3", "*a.mp3", "*b.mp3"]],
  ])("%s", (_what, files, rule, prefix, expected) => {
    expect(apply(files, rule, { prefix })).toEqual(expected);
  });

  test("missing bit rates and sizes count as 0", () => {
    const x = member({ filePath: "/m/x.mp3", bitrate: undefined as unknown as number, fileSize: 1 });
    const y = member({ filePath: "/m/y.mp3", bitrate: 1, fileSize: undefined as unknown as number });
    expect(apply([x, y], "preferQuality")).toEqual(["y.mp3", "*x.mp3"]);
  });

  test("an empty group stays as it is; groups keep their order", () => {
    const empty = group();
    const out = autoSelectGroups([empty, group(b, a)], "preferQuality", "", false, new Map());
    expect(out[0]).toBe(empty);
    expect(out[1].files.map((m) => m.fileName)).toEqual(["b.mp3", "a.mp3"]);
  });
});

describe("album protection", () => {
  const hits = member({ filePath: "/lib/Greatest Hits Vol 2/song.mp3", bitrate: 128, similarityToPivot: 90 });
  const keep = member({ filePath: "/lib/other/song.mp3", bitrate: 320 });
  const track = (n: string) => member({ filePath: "/lib/Album/song.mp3", trackNumber: n, bitrate: 64, album: "Plain" });
  const albumFolder = scanned("/lib/Album/song.mp3", "/lib/Album/other.mp3");

  // Every rule, with and without protection: a member of a compilation folder is never
  // selected while protection is on.
  test.each(SELECTION_RULES.map(([rule]) => rule))("%s spares the compilation member only with protection on", (rule) => {
    const without = apply([keep, hits], rule, { prefix: "/lib/other" });
    const withIt = apply([keep, hits], rule, { prefix: "/lib/other", protect: true });
    expect(without.filter((n) => n.startsWith("*"))).toHaveLength(1);
    expect(withIt.filter((n) => n.startsWith("*"))).toEqual([]);
  });

  test.each<[string, DuplicateFileInfo, ScannedFileInfo[], boolean]>([
    ["a compilation folder", hits, [], true],
    ["a compilation album tag", member({ filePath: "/x/song.mp3", album: "  The Essential Collection " }), [], true],
    ["a numbered track in a folder of two scanned files", track("3"), albumFolder, true],
    ["track number 0", track("0"), albumFolder, false],
    ["track number unknown", track(" Unknown "), albumFolder, false],
    ["a numbered track alone in its folder", track("3"), scanned("/lib/Album/song.mp3", "/lib/Else/x.mp3"), false],
    ["a Windows path", member({ filePath: "C:\\Music\\Box Set 1\\a.mp3" }), [], true],
    ["a path without a separator", member({ filePath: "song.mp3", album: "Greatest Hits" }), [], false],
  ])("%s", (_what, m, files, protectedExpected) => {
    expect(isAlbumProtected(m, folderCounts(files))).toBe(protectedExpected);
  });

  test("a protected member is spared but the rule's first member still survives", () => {
    const p = track("3");
    expect(apply([p, keep], "preferQuality", { protect: true, scannedFiles: albumFolder })).toEqual(["song.mp3", "song.mp3"]);
  });
});

describe("tag facts", () => {
  test.each<[string, Partial<DuplicateFileInfo>, number]>([
    ["nothing", { title: "", artist: "", album: "", year: "", trackNumber: "", genre: "", albumArtist: "" }, 0],
    ["all eight", { title: "Real", artist: "A", album: "B", year: "1999", trackNumber: "4", genre: "G", albumArtist: "AA", hasArtwork: true }, 8],
    ["unknowns and zeros", { title: "unknown", artist: " UNKNOWN ", album: "Unknown", year: "0", trackNumber: "0", genre: "", albumArtist: "" }, 0],
    ["a title that is a prefix of the file name", { fileName: "Song Name.mp3", title: "song", artist: "", album: "", year: "" }, 0],
    ["a title equal to the file name", { fileName: "Song.mp3", title: "SONG.MP3", artist: "", album: "", year: "" }, 0],
  ])("richness of %s", (_what, over, score) => expect(tagRichnessScore(member(over))).toBe(score));

  test("tagged means a real title, artist and album", () => {
    expect(isTagged(member({ title: "Harbour Lights", fileName: "01.flac" }))).toBe(true);
    expect(isTagged(member({ title: "Harbour Lights", fileName: "01.flac", album: "unknown" }))).toBe(false);
    expect(isTagged(member({ title: "harbour", fileName: "harbour_lights.mp3" }))).toBe(false);
  });

  test.each<[number | null, string | null]>([
    [null, null], [0, null], [0.0999, "Low Volume"], [0.1, "Good Volume"], [0.25, "Good Volume"], [0.2500001, "High Volume"],
  ])("loudness %s", (rms, label) => expect(loudnessBadge(rms)?.label ?? null).toBe(label));
});

describe("role badges", () => {
  const pivot = member({ filePath: "/m/p.flac", similarityToPivot: 100 });
  const exact = member({ filePath: "/m/e.mp3", similarityToPivot: 100, isSelectedForDeletion: true });
  const near = member({ filePath: "/m/n.mp3", similarityToPivot: 87.5, isSelectedForDeletion: true });
  const kept = member({ filePath: "/m/k.mp3", similarityToPivot: 90 });
  const g = group(pivot, exact, near, kept);
  test.each<[DuplicateFileInfo, number, string]>([
    [pivot, 0, "Original (Kept)"],
    [exact, 1, "EXACT DUPLICATE"],
    [near, 2, "DUPLICATE"],
    [kept, 3, "ORIGINAL"],
  ])("%#", (m, i, badge) => expect(roleBadge(m, i, g)).toBe(badge));

  test("similarity is taken against the group's first member", () => {
    const first = member({ filePath: "/m/f.mp3", similarityToPivot: 80 });
    const piv = member({ filePath: "/m/p.mp3", similarityToPivot: 100 });
    const other = member({ filePath: "/m/o.mp3", similarityToPivot: 70 });
    const gg = group(first, piv, other);
    expect([first, piv, other].map((m) => pairwiseSimilarity(m, gg))).toEqual([100, 80, 70]);
    expect(pairwiseSimilarity(member({ similarityToPivot: null }), group(pivot))).toBe(0);
  });
});
