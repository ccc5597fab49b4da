import { expect, test } from "vitest";
import {
  directoryCount, formatClock, formatHms, formatMB, formatTrackTime, lastComponent, mergePaths, shortenPath,
} from "../../src/logic/format";

test.each([
  [0, "00:00:00", "00:00"],
  [59.9, "00:00:59", "00:59"],
  [61, "00:01:01", "01:01"],
  [3599, "00:59:59", "59:59"],
  [3600, "01:00:00", "1:00:00"],
  [36125, "10:02:05", "10:02:05"],
  [-4, "00:00:00", "00:00"],
])("%d s reads %s and, in the title bar, %s", (s, hms, clock) => {
  expect(formatHms(s)).toBe(hms);
  expect(formatClock(s)).toBe(clock);
});

test.each<[number | null, string]>([
  [185.7, "3:05"],
  [59, "0:59"],
  [3725, "62:05"],
  [null, "0:00"],
  [Number.NaN, "0:00"],
])("track time of %s is %s", (s, text) => expect(formatTrackTime(s)).toBe(text));

test.each([
  [0, "0.00 MB"],
  [1048576, "1.00 MB"],
  [5_000_000, "4.77 MB"],
  [1048576 * 1024 * 3, "3072.00 MB"],
])("%d bytes read %s", (b, text) => expect(formatMB(b)).toBe(text));

test("vault paths over 25 characters keep their last 22", () => {
  const long = "/home/someone/Music/Vault"; // 25
  expect(shortenPath(long)).toBe(long);
  const p38 = "/media/disk/archive/quarantine/vault01";
  expect(p38).toHaveLength(38);
  expect(shortenPath(p38)).toBe("..." + p38.slice(-22));
});

test.each([
  ["/a/b/song.flac", "song.flac"],
  ["C:\\Music\\song.mp3", "song.mp3"],
  ["Comparing Audio Waves... 25%", "Comparing Audio Waves... 25%"],
  ["/a/dir/", ""],
])("last component of %s", (p, last) => expect(lastComponent(p)).toBe(last));

test("directory counts and merged folder lists", () => {
  expect([0, 1, 2].map(directoryCount)).toEqual(["0 Directories", "1 Directory", "2 Directories"]);
  expect(mergePaths(["/a", "/b"], ["/b", "/c", "/a", "/c"])).toEqual(["/a", "/b", "/c"]);
});
