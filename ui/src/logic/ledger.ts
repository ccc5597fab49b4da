// The scan ledger: every file the last scan reported, searched, filtered and sorted,
// with the totals and the texts of its cells.
import type { ScannedFileInfo } from "../api/types";
import { formatMB, formatTrackTime } from "./format";

export type LedgerFilter = "all" | "healthy" | "duplicate" | "corrupted";
export const LEDGER_FILTERS: [LedgerFilter, string][] = [
  ["all", "CHOOSE CRITERIA..."],
  ["healthy", "HEALTHY FILES"],
  ["duplicate", "DUPLICATE COPIES"],
  ["corrupted", "CORRUPTED / SKIPPED"],
];

export type LedgerSortKey = "lastModified" | "format" | "fileSize" | "bitrate" | "duration" | "status" | "filePath";
export type SortDirection = "asc" | "desc";
export interface LedgerSort {
  key: LedgerSortKey;
  direction: SortDirection;
}
export const INITIAL_SORT: LedgerSort = { key: "filePath", direction: "asc" };

export const LEDGER_COLUMNS: [LedgerSortKey, string][] = [
  ["lastModified", "TIMESTAMP"],
  ["format", "FORMAT"],
  ["fileSize", "SIZE"],
  ["bitrate", "BITRATE"],
  ["duration", "RUNTIME"],
  ["status", "STATUS"],
  ["filePath", "FILE PATH"],
];

// Clicking the active column flips its direction; another column sorts ascending.
export function nextSort(current: LedgerSort, clicked: LedgerSortKey): LedgerSort {
  if (current.key === clicked) return { key: clicked, direction: current.direction === "asc" ? "desc" : "asc" };
  return { key: clicked, direction: "asc" };
}

type SortValue = string | number;
function sortValue(r: ScannedFileInfo, key: LedgerSortKey): SortValue {
  const v = r[key];
  if (typeof v === "string") return v.toLowerCase();
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

// Texts by character code, not by locale; numbers as numbers. The sort is stable, so
// equal values keep the scan's order in both directions.
export function ledgerRows(records: ScannedFileInfo[], search: string, filter: LedgerFilter, sort: LedgerSort): ScannedFileInfo[] {
  const q = search.trim().toLowerCase();
  let rows = records;
  if (q !== "") rows = rows.filter((r) => r.filePath.toLowerCase().includes(q) || r.format.toLowerCase().includes(q));
  if (filter !== "all") rows = rows.filter((r) => r.status.toLowerCase() === filter);
  const sign = sort.direction === "asc" ? 1 : -1;
  const keyed = rows.map((r) => ({ r, v: sortValue(r, sort.key) }));
  keyed.sort((x, y) => (x.v < y.v ? -sign : x.v > y.v ? sign : 0));
  return keyed.map((k) => k.r);
}

export interface LedgerTotals {
  total: number;
  healthy: number;
  duplicate: number;
  corrupted: number;
}

// "Exact Duplicate" records count only in the total.
export function ledgerTotals(records: ScannedFileInfo[]): LedgerTotals {
  const t = { total: records.length, healthy: 0, duplicate: 0, corrupted: 0 };
  for (const r of records) {
    if (r.status === "Healthy") t.healthy++;
    else if (r.status === "Duplicate") t.duplicate++;
    else if (r.status === "Corrupted") t.corrupted++;
  }
  return t;
}

export const velocityText = (v: number) => (v > 0 ? v.toFixed(0) : "0");

// The local format with a numeric year and two digits for the rest.
const timestampFormat = new Intl.DateTimeFormat(undefined, {
  year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit",
});
export const ledgerTimestamp = (ms: number) => (ms > 0 ? timestampFormat.format(new Date(ms)) : "N/A");
export const ledgerSize = (bytes: number) => (bytes > 0 ? formatMB(bytes) : "0.00 MB");
export const ledgerBitrate = (kbps: number) => (kbps > 0 ? `${kbps}k` : "N/A");
export const ledgerRuntime = (r: ScannedFileInfo) => (r.status === "Corrupted" ? "N/A" : formatTrackTime(r.duration));

export function statusBadge(status: string): { label: string; tone: "healthy" | "duplicate" | "corrupted" } | null {
  if (status === "Healthy") return { label: "HEALTHY", tone: "healthy" };
  if (status === "Duplicate") return { label: "DUPLICATE", tone: "duplicate" };
  if (status === "Corrupted") return { label: "CORRUPTED", tone: "corrupted" };
  return null;
}
