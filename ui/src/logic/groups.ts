// Searching and sorting the displayed groups. Neither changes the groups: each entry
// keeps the group's index in the scan's list.
import type { DuplicateFileInfo, DuplicateGroup } from "../api/types";

export interface GroupEntry {
  group: DuplicateGroup;
  index: number;
}

export const SORT_KEYS = [
  ["", "SORT GROUPS BY"],
  ["track", "TRACK NAME"],
  ["artist", "ARTIST"],
  ["size", "GROUP SIZE"],
  ["path", "FILE PATH"],
] as const;
export type SortKey = (typeof SORT_KEYS)[number][0];

export function searchGroups(groups: DuplicateGroup[], text: string): GroupEntry[] {
  const all = groups.map((group, index) => ({ group, index }));
  if (text.trim() === "") return all;
  const q = text.toLowerCase();
  const hit = (s: string | undefined) => !!s && s.toLowerCase().includes(q);
  return all.filter(({ group }) => group.files.some((m) => hit(m.title) || hit(m.artist) || hit(m.fileName)));
}

// The member a group is known by: the first at similarity 100, else the first.
export function pivotOf(g: DuplicateGroup): DuplicateFileInfo | undefined {
  return g.files.find((m) => m.similarityToPivot === 100) ?? g.files[0];
}

const collator = new Intl.Collator();
const clean = (s: string) => s.replace(/^\uFEFF/, "").trim().toLowerCase();
const isUnknown = (s: string) => s === "" || s.toLowerCase() === "unknown";
const stem = (name: string) => {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? name : name.slice(0, dot);
};

type Cmp = (a: DuplicateFileInfo, b: DuplicateFileInfo) => number;

// Present keys before absent ones; two absent compare equal.
function presentFirst(has: (m: DuplicateFileInfo) => boolean, key: (m: DuplicateFileInfo) => string): Cmp {
  return (a, b) => {
    const x = has(a), y = has(b);
    if (x !== y) return x ? -1 : 1;
    return x ? collator.compare(key(a), key(b)) : 0;
  };
}

const COMPARATORS: Record<Exclude<SortKey, "">, (a: GroupEntry, b: GroupEntry) => number> = (() => {
  const byTitle = presentFirst(
    (m) => !(m.title.toLowerCase() === stem(m.fileName).toLowerCase() && isUnknown(m.artist)),
    (m) => clean(m.title),
  );
  const byArtist = presentFirst((m) => !isUnknown(m.artist), (m) => clean(m.artist));
  const pivots = (f: Cmp) => (a: GroupEntry, b: GroupEntry) => {
    const x = pivotOf(a.group), y = pivotOf(b.group);
    if (!x || !y) return Number(!x) - Number(!y);
    return f(x, y);
  };
  return {
    track: pivots(byTitle),
    artist: pivots(byArtist),
    size: (a, b) => b.group.files.length - a.group.files.length,
    path: pivots((a, b) => collator.compare(a.filePath.toLowerCase(), b.filePath.toLowerCase())),
  };
})();

// A stable sort: groups that compare equal keep the scan's order.
export function sortGroups(entries: GroupEntry[], key: SortKey): GroupEntry[] {
  if (key === "") return entries;
  return [...entries].sort(COMPARATORS[key]);
}
