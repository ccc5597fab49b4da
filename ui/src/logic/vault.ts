// The vault view's plain rules: sizes, the filter, the selection of shown rows, the bulk
// restore, and the export dialog's checks and progress.
import type { ExportProgress, QuarantinedFileInfo } from "../api/vault";

export function filterRecords(records: QuarantinedFileInfo[], filter: string): QuarantinedFileInfo[] {
  const q = filter.toLowerCase();
  if (!q) return records;
  return records.filter((r) => r.fileName.toLowerCase().includes(q) || r.originalPath.toLowerCase().includes(q));
}

// Ticked when rows are shown and every shown row is selected (hidden selections do not count).
export function allShownSelected(shown: QuarantinedFileInfo[], selected: string[]): boolean {
  if (shown.length === 0) return false;
  const set = new Set(selected);
  return shown.every((r) => set.has(r.originalPath));
}

// Select-all acts on the shown rows only: clears them when all are selected, else selects exactly them.
export function toggleAllShown(shown: QuarantinedFileInfo[], selected: string[]): string[] {
  return allShownSelected(shown, selected) ? [] : shown.map((r) => r.originalPath);
}

export function toggleOne(selected: string[], path: string): string[] {
  return selected.includes(path) ? selected.filter((p) => p !== path) : [...selected, path];
}

// What "Restore Selected" restores: the selected paths (selection order) among the shown rows.
export function restoreTargets(shown: QuarantinedFileInfo[], selected: string[]): string[] {
  const visible = new Set(shown.map((r) => r.originalPath));
  return selected.filter((p) => visible.has(p));
}

export const totalBytes = (records: QuarantinedFileInfo[]) => records.reduce((sum, r) => sum + (r.fileSize > 0 ? r.fileSize : 0), 0);

// The path before its last "/" or "\"; "" without one.
export function parentOf(p: string): string {
  const at = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  return at < 0 ? "" : p.slice(0, at);
}

export const restoreMessage = (ok: number, failed: number) =>
  `Restoration Complete:\nSuccessfully restored: ${ok} file(s)\nFailures: ${failed}`;

export interface RestoreDeps {
  restore: (path: string) => Promise<unknown>;
  onRestoring: (path: string | null) => void;
  log: Pick<Console, "error">;
}

// Restores the paths one at a time; answers the counts.
export async function restoreAll(paths: string[], d: RestoreDeps): Promise<{ ok: number; failed: number }> {
  let ok = 0;
  let failed = 0;
  for (const p of paths) {
    d.onRestoring(p);
    try {
      await d.restore(p);
      ok++;
    } catch (e) {
      d.log.error("Failed to restore quarantined file: " + p, e);
      failed++;
    }
  }
  d.onRestoring(null);
  return { ok, failed };
}

// The core's last event says "complete"; "completed" is the dialog's own word for the same end.
export const isExportDone = (p: ExportProgress | null) => p !== null && (p.phase === "complete" || p.phase === "completed");

export function exportPercent(p: ExportProgress | null): number {
  if (!p || !p.totalFiles) return 0;
  return Math.round((p.filesCopied / p.totalFiles) * 100);
}

// Folder paths compared as text, separators and a trailing separator made alike.
function normalFolder(p: string): string {
  let s = p.replace(/\\/g, "/");
  while (s.length > 1 && s.endsWith("/")) s = s.slice(0, -1);
  return s;
}

// The target is the source itself or lies under it (the copy would walk into itself).
export function isInside(target: string, source: string): boolean {
  const t = normalFolder(target);
  const s = normalFolder(source);
  return t === s || t.startsWith(s === "/" ? "/" : s + "/");
}

// The error to show before an export is sent; null when it can start.
export function exportFormError(source: string, target: string): string | null {
  if (!source) return "Please select a source folder.";
  if (!target) return "Please select an export destination.";
  if (isInside(target, source)) return "The export destination cannot be the source folder or lie inside it.";
  return null;
}
