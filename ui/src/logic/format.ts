// Texts for times, sizes and paths as the screens show them.

const pad2 = (n: number) => String(n).padStart(2, "0");

// hh:mm:ss, two digits each (more for hours past 99).
export function formatHms(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
}

// mm:ss, with unpadded hours and a colon in front once an hour has passed.
export function formatClock(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(s / 3600);
  const ms = `${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
  return h > 0 ? `${h}:${ms}` : ms;
}

// A track length as m:ss.
export function formatTrackTime(seconds: number | null): string {
  const s = seconds !== null && Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
}

export function formatMB(bytes: number): string {
  return `${(bytes / 1048576).toFixed(2)} MB`;
}

// Long paths keep their end: "..." and the last 22 characters.
export function shortenPath(p: string): string {
  return p.length > 25 ? `...${p.slice(-22)}` : p;
}

// The text after the last "/" or "\".
export function lastComponent(p: string): string {
  const at = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  return at < 0 ? p : p.slice(at + 1);
}

export function directoryCount(n: number): string {
  return `${n} ${n === 1 ? "Directory" : "Directories"}`;
}

// Appends paths to a list, keeping the first occurrence of each and the order.
export function mergePaths(list: string[], added: string[]): string[] {
  return [...new Set([...list, ...added])];
}

// A byte count in the largest unit up to GB, with at most two decimals: "1.5 KB", "1 MB".
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return "0 Bytes";
  const units = ["Bytes", "KB", "MB", "GB"];
  const i = Math.min(Math.max(Math.floor(Math.log(n) / Math.log(1024)), 0), 3);
  return `${Number((n / 1024 ** i).toFixed(2))} ${units[i]}`;
}

// The text of a rejection: the core's and the shell's errors arrive as strings.
export const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : "");
