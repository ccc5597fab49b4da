import { describe, expect, test } from "vitest";
import type { DuplicateGroup } from "../../src/api/types";
import { pivotOf, searchGroups, sortGroups, type SortKey } from "../../src/logic/groups";
import { group, member } from "./helpers";

const g = (title: string, artist: string, fileName = `${title}.mp3`, path = `/m/${fileName}`, extra = 0): DuplicateGroup =>
  group(
    member({ filePath: path, fileName, title, artist, similarityToPivot: 100 }),
    ...Array.from({ length: extra + 1 }, (_, i) => member({ filePath: `${path}.${i}.mp3`, title: "x", artist: "x", similarityToPivot: 90 })),
  );

describe("search", () => {
  const groups = [
    g("Harbour Lights", "The Lanterns"),
    group(member({ title: "Song", artist: "Someone" }), member({ filePath: "/m/b.mp3", title: "Other", artist: "DJ MAXIMUM" })),
    group(member({ fileName: "track07.flac", title: "", artist: "" })),
  ];
  test.each([
    ["", [0, 1, 2]],
    ["   ", [0, 1, 2]],
    ["maxim", [1]],
    ["HARBOUR", [0]],
    ["track07", [2]],
    ["nothing like it", []],
  ])("%j shows groups %j", (text, indexes) => {
    expect(searchGroups(groups, text).map((e) => e.index)).toEqual(indexes);
  });
});

describe("sorting groups", () => {
  const groups = [
    g("Zebra", "Unknown", "zebra.mp3", "/m/B/zebra.mp3"),
    g("Song", "Unknown", "Song.mp3", "/m/a/song.mp3"), // untagged: the title is the file name, no artist
    g("\uFEFF  apple", "beta", "1.mp3", "/m/C/1.mp3", 2),
    g("Mango", "", "2.mp3", "/m/D/2.mp3", 1),
    g("Untagged", "unknown", "Untagged.flac", "/m/0.flac"),
  ];
  const order = (key: SortKey) => sortGroups(searchGroups(groups, ""), key).map((e) => e.index);

  test.each<[SortKey, number[]]>([
    ["", [0, 1, 2, 3, 4]],
    ["track", [2, 3, 0, 1, 4]],
    ["artist", [2, 0, 1, 3, 4]],
    ["size", [2, 3, 0, 1, 4]],
    ["path", [4, 1, 0, 2, 3]],
  ])("by %j", (key, expected) => expect(order(key)).toEqual(expected));

  test("a group is known by its first member at 100, else its first member", () => {
    const a = member({ filePath: "/a", similarityToPivot: 80 });
    const b = member({ filePath: "/b", similarityToPivot: 100 });
    expect(pivotOf(group(a, b))).toBe(b);
    expect(pivotOf(group(a))).toBe(a);
    expect(pivotOf(group())).toBeUndefined();
  });

  test("sorting leaves the groups themselves untouched", () => {
    const entries = searchGroups(groups, "");
    sortGroups(entries, "path");
    expect(entries.map((e) => e.index)).toEqual([0, 1, 2, 3, 4]);
  });
});
