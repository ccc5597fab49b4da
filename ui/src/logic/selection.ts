// The automatic selection rules: re-order each group's members, keep the first and
// select the others, sparing album tracks when album protection is on.
import type { DuplicateFileInfo, DuplicateGroup } from "../api/types";
import { isAlbumProtected, similarityOf, tagRichnessScore } from "./members";

export const SELECTION_RULES = [
  ["keepFirst", "CHOOSE CRITERIA..."],
  ["preferQuality", "PREFER QUALITY (HIGHEST BITRATE)"],
  ["preferRicherTags", "KEEP BEST TAGGED FILE"],
  ["preferLossless", "PREFER LOSSLESS FORMATS FIRST"],
  ["preferOldest", "PREFER OLDEST MODIFIED DATE"],
  ["preferPrefix", "PREFER REFERENCE DIRECTORY PREFIX"],
] as const;
export type SelectionRule = (typeof SELECTION_RULES)[number][0];

const collator = new Intl.Collator();
type Cmp = (a: DuplicateFileInfo, b: DuplicateFileInfo) => number;

const num = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const tieBreaks: Cmp = (a, b) =>
  num(b.bitrate) - num(a.bitrate) || num(b.fileSize) - num(a.fileSize) || collator.compare(a.filePath, b.filePath);

const LOSSLESS = new Set(["flac", "wav", "ape"]);
const first = (test: (m: DuplicateFileInfo) => boolean): Cmp => (a, b) => Number(test(b)) - Number(test(a));
const oldestKey = (m: DuplicateFileInfo) => (num(m.lastModified) === 0 ? Infinity : m.lastModified);

function comparator(rule: string, prefix: string): Cmp | null {
  switch (rule) {
    case "preferRicherTags":
      return (a, b) => tagRichnessScore(b) - tagRichnessScore(a) || tieBreaks(a, b);
    case "preferQuality":
      return tieBreaks;
    case "preferLossless": {
      const lossless = first((m) => LOSSLESS.has(m.format.toLowerCase()));
      return (a, b) => lossless(a, b) || tieBreaks(a, b);
    }
    case "preferOldest":
      return (a, b) => {
        const x = oldestKey(a), y = oldestKey(b);
        return (x === y ? 0 : x < y ? -1 : 1) || tieBreaks(a, b);
      };
    case "preferPrefix": {
      const p = prefix.toLowerCase();
      const under = first((m) => p !== "" && m.filePath.toLowerCase().startsWith(p));
      return (a, b) => under(a, b) || tieBreaks(a, b);
    }
    case "keepFirst":
      return (a, b) => similarityOf(b) - similarityOf(a) || collator.compare(a.filePath, b.filePath);
    default:
      return null;
  }
}

export function autoSelectGroups(
  groups: DuplicateGroup[],
  rule: string,
  prefix: string,
  protectAlbums: boolean,
  folderCounts: Map<string, number>,
): DuplicateGroup[] {
  const cmp = comparator(rule, prefix);
  return groups.map((g) => {
    if (g.files.length === 0) return g;
    const ordered = cmp ? [...g.files].sort(cmp) : [...g.files];
    return {
      ...g,
      files: ordered.map((m, i) => ({
        ...m,
        isSelectedForDeletion: i !== 0 && !(protectAlbums && isAlbumProtected(m, folderCounts)),
      })),
    };
  });
}
