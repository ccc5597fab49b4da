// What the status panel and the title bar make of the last progress event.
import type { LedgerTick, ScanPhase, ScanProgress } from "../api/types";
import { formatHms } from "./format";

export type ScanMode = "deep" | "quick";

const RUNNING: ReadonlySet<string> = new Set(["ScanningDirectories", "Fingerprinting", "Comparing"]);
export const isRunningPhase = (phase: ScanPhase | undefined) => phase !== undefined && RUNNING.has(phase);

export interface StagePercents {
  indexing: number;
  hashing: number;
  comparing: number;
}

export function stagePercents(p: ScanProgress | null, mode: ScanMode): StagePercents {
  const phase = p?.phase;
  const indexing =
    phase === "ScanningDirectories" ? 50 : phase === "Fingerprinting" || phase === "Comparing" || phase === "Completed" ? 100 : 0;
  if (mode === "quick" || !p) return { indexing, hashing: 0, comparing: 0 };
  let hashing = 0;
  if (phase === "Fingerprinting") hashing = p.totalFiles > 0 ? Math.min(Math.round((p.filesProcessed / p.totalFiles) * 100), 100) : 0;
  else if (phase === "Comparing" || phase === "Completed") hashing = 100;
  const comparing = phase === "Comparing" ? Math.min(p.filesProcessed, 100) : phase === "Completed" ? 100 : 0;
  return { indexing, hashing, comparing };
}

export function overallScanPercent(p: ScanProgress | null, mode: ScanMode): number {
  const s = stagePercents(p, mode);
  if (mode === "quick") return p?.phase === "Completed" ? 100 : s.indexing === 50 ? 50 : 100;
  const v = Math.round(0.05 * s.indexing + 0.8 * s.hashing + 0.15 * s.comparing);
  return Math.min(100, Math.max(0, v));
}

// "ESTIMATED TIME LEFT" while a scan runs (after "Completed" it still runs while the core
// prepares the results).
export function remainingTimeText(p: ScanProgress, elapsedSeconds: number): string {
  switch (p.phase) {
    case "Comparing":
    case "Completed":
      return "FINALIZING...";
    case "Fingerprinting":
      if (p.totalFiles > 0 && p.filesProcessed >= 5 && elapsedSeconds > 3)
        return formatHms(Math.round((Math.max(0, p.totalFiles - p.filesProcessed) * elapsedSeconds) / p.filesProcessed));
      return "CALCULATING...";
    default:
      return "ESTIMATING...";
  }
}

// The scan has ended ("Completed") but its answer has not come: the core is filling in the
// details of every group member.
export const isPreparingResults = (p: ScanProgress | null, isScanning: boolean) => isScanning && p?.phase === "Completed";

export const PREPARING_LABEL = "PREPARING RESULTS";
export const CANCEL_TOO_LATE =
  "Terminate has no effect now: the scan is complete and its results are being prepared.";

export function phaseLabel(phase: ScanPhase | undefined): string {
  switch (phase) {
    case "ScanningDirectories":
      return "INDEXING FILE SYSTEM DIRECTORIES";
    case "Fingerprinting":
      return "EXTRACTING AUDIO FINGERPRINTS";
    case "Comparing":
      return "PERFORMING AUDIO COMPARISONS";
    case "Completed":
      return "SCAN RUN COMPLETED";
    case "Cancelled":
      return "SCAN RUN ABORTED";
    default:
      return "ENGINE IDLE";
  }
}

// The title bar's status chip, before the percentage.
export function titleChipLabel(phase: ScanPhase | undefined): string {
  if (phase === "ScanningDirectories") return "WALKING DIRECTORIES (";
  if (phase === "Fingerprinting") return "FINGERPRINTING (";
  return "COMPARING ACOUSTIC TOKENS (";
}

export function countLine(p: ScanProgress, overall: number): string {
  if (p.phase === "ScanningDirectories") return "FILES FOUND: --";
  if (p.phase === "Comparing") return `COMPLETED: ${overall}%`;
  return `PROCESSED: ${p.filesProcessed} / ${p.totalFiles}`;
}

export const LEDGER_LIMIT = 100;

// New ticks (oldest first, as they arrived) go in front of the list, newest first.
export function prependTicks(list: LedgerTick[], arrived: LedgerTick[]): LedgerTick[] {
  if (arrived.length === 0) return list;
  const out = arrived.slice(-LEDGER_LIMIT).reverse();
  for (let i = 0; out.length < LEDGER_LIMIT && i < list.length; i++) out.push(list[i]);
  return out;
}

// Elapsed scanning time in whole seconds, without the time spent paused.
export function elapsedSeconds(now: number, start: number, pausedMs: number, pauseStart: number | null): number {
  const current = pauseStart === null ? 0 : now - pauseStart;
  return Math.max(0, Math.floor((now - start - pausedMs - current) / 1000));
}
