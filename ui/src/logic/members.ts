// Facts about one member of a duplicate group: its tags, folder, similarity and badges.
import type { DuplicateFileInfo, DuplicateGroup, ScannedFileInfo } from "../api/types";

const norm = (s: string | undefined | null) => (s ?? "").trim().toLowerCase();

// A similarity the core could not compute (null) counts as 0.
export const similarityOf = (m: DuplicateFileInfo) =>
  m.similarityToPivot !== null && Number.isFinite(m.similarityToPivot) ? m.similarityToPivot : 0;

export function isWeakTitle(m: DuplicateFileInfo): boolean {
  const t = norm(m.title);
  const name = norm(m.fileName);
  return t === "" || t === "unknown" || t === name || name.startsWith(t);
}

const hasText = (s: string) => {
  const v = norm(s);
  return v !== "" && v !== "unknown";
};
const hasNumber = (s: string) => hasText(s) && norm(s) !== "0";

export function tagRichnessScore(m: DuplicateFileInfo): number {
  return (
    Number(!isWeakTitle(m)) +
    Number(hasText(m.artist)) +
    Number(hasText(m.album)) +
    Number(hasNumber(m.year)) +
    Number(hasNumber(m.trackNumber)) +
    Number(hasText(m.genre)) +
    Number(hasText(m.albumArtist)) +
    Number(m.hasArtwork)
  );
}

// "🏷️ TAGGED": a real title, artist and album.
export const isTagged = (m: DuplicateFileInfo) => !isWeakTitle(m) && hasText(m.artist) && hasText(m.album);

// The path before the last "/" or "\"; null without a separator.
export function folderOf(p: string): string | null {
  const at = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  return at < 0 ? null : p.slice(0, at);
}

export const COMPILATION_KEYWORDS = [
  "best of", "greatest hits", "gold collection", "gold collections", "essential", "anthology",
  "compilation", "box set", "boxset", "definitive", "complete", "singles", "single", "hits",
  "maxi", "mixed", "non-stop",
] as const;

// How many scanned files lie in each folder.
export function folderCounts(scanned: ScannedFileInfo[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const f of scanned) {
    const folder = folderOf(f.filePath);
    if (folder !== null) counts.set(folder, (counts.get(folder) ?? 0) + 1);
  }
  return counts;
}

// A member whose removal would break an album: in a compilation, or a numbered track of
// a folder that holds other scanned files.
export function isAlbumProtected(m: DuplicateFileInfo, counts: Map<string, number>): boolean {
  const folder = folderOf(m.filePath);
  if (folder === null) return false;
  const folderName = norm(folder.slice(Math.max(folder.lastIndexOf("/"), folder.lastIndexOf("\\")) + 1));
  const album = norm(m.album);
  if (COMPILATION_KEYWORDS.some((k) => folderName.includes(k) || album.includes(k))) return true;
  return hasNumber(m.trackNumber) && (counts.get(folder) ?? 0) >= 2;
}

// A member's similarity to the group's first member.
export function pairwiseSimilarity(m: DuplicateFileInfo, group: DuplicateGroup): number {
  const first = group.files[0];
  if (!first || first.filePath === m.filePath) return 100;
  if (similarityOf(first) === 100) return similarityOf(m);
  if (similarityOf(m) === 100) return similarityOf(first);
  return similarityOf(m);
}

export function roleBadge(m: DuplicateFileInfo, index: number, group: DuplicateGroup): string {
  if (!m.isSelectedForDeletion) return index === 0 ? "Original (Kept)" : "ORIGINAL";
  return pairwiseSimilarity(m, group) === 100 ? "EXACT DUPLICATE" : "DUPLICATE";
}

export type LoudnessBadge = { label: string; tone: "low" | "good" | "high" } | null;

export function loudnessBadge(rms: number | null): LoudnessBadge {
  if (rms === null || !Number.isFinite(rms) || rms === 0) return null;
  if (rms < 0.1) return { label: "Low Volume", tone: "low" };
  if (rms <= 0.25) return { label: "Good Volume", tone: "good" };
  return { label: "High Volume", tone: "high" };
}

export const displayTitle = (m: DuplicateFileInfo) => (m.title ? m.title : m.fileName);
export const showsArtist = (m: DuplicateFileInfo) => m.artist !== "" && m.artist !== "Unknown";

export function selectedBytes(files: DuplicateFileInfo[]): number {
  let n = 0;
  for (const f of files) if (f.isSelectedForDeletion) n += f.fileSize;
  return n;
}

export function parsePeaks(text: string): number[] {
  if (!text) return [];
  const out: number[] = [];
  for (const part of text.split(",")) {
    const v = Number(part);
    if (part.trim() !== "" && Number.isFinite(v)) out.push(v);
  }
  return out;
}
