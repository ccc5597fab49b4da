// The scan settings as the page keeps them: defaults, loading from local storage with a
// check of every stored value, the one-time migration, and the record sent to the core.
import type { ScanSettings } from "../api/types";

export const SETTINGS_KEY = "kestralune_settings";
// Set once the minMatchingTokens migration has run, so a value chosen later stays.
export const SETTINGS_MIGRATED_KEY = "kestralune_settings_migrated";

export const ALL_FORMATS = ["mp3", "flac", "wav", "ape", "m4a", "aac", "ogg"] as const;

export const DEFAULT_SETTINGS: Readonly<ScanSettings> = Object.freeze({
  similarityThreshold: 20,
  minMatchingTokens: 10,
  maxDurationDifferencePct: 5,
  minDurationSeconds: 10,
  maxThreads: 4,
  includedFormats: [...ALL_FORMATS],
  maxDurationSeconds: 3600,
  tokenCap: 700,
  peaksPerFrame: 5,
  peakMinMagnitude: 0.0001,
  silenceThreshold: 0.001,
});

export function defaultSettings(): ScanSettings {
  return { ...DEFAULT_SETTINGS, includedFormats: [...DEFAULT_SETTINGS.includedFormats] };
}

// The slider's top position; at or above it no file is too long.
export const MAX_DURATION_SLIDER_MAX = 3600;
// Sent for "Unlimited": longer than any audio file.
export const UNLIMITED_DURATION_SECONDS = 1e9;

type Kind = "number" | "unsigned" | "formats";
const KINDS: Record<keyof ScanSettings, Kind> = {
  similarityThreshold: "number",
  minMatchingTokens: "unsigned",
  maxDurationDifferencePct: "number",
  minDurationSeconds: "number",
  maxThreads: "unsigned",
  includedFormats: "formats",
  maxDurationSeconds: "number",
  tokenCap: "unsigned",
  peaksPerFrame: "unsigned",
  peakMinMagnitude: "number",
  silenceThreshold: "number",
};
export const SETTINGS_KEYS = Object.keys(KINDS) as (keyof ScanSettings)[];

// Whether the core takes the value for a setting of this kind.
function fits(kind: Kind, v: unknown): boolean {
  switch (kind) {
    case "number":
      return typeof v === "number" && Number.isFinite(v);
    case "unsigned":
      return typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
    case "formats":
      return Array.isArray(v) && v.every((f) => typeof f === "string");
  }
}

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export type Logger = (message: string, ...detail: unknown[]) => void;

// Reads the stored settings: a missing or null key takes its default; a value the core
// would refuse takes its default too, so one bad value never makes every scan fail.
// Runs the minMatchingTokens migration (15 becomes 10) once per installation.
export function loadSettings(storage: StorageLike, log: Logger = console.error): ScanSettings {
  const settings = defaultSettings();
  const raw = storage.getItem(SETTINGS_KEY);
  let stored: Record<string, unknown> | null = null;
  let parseError: unknown = null;
  if (raw !== null) {
    try {
      const parsed: unknown = JSON.parse(raw);
      if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) throw new Error("not an object");
      stored = parsed as Record<string, unknown>;
    } catch (e) {
      parseError = e;
      log("Failed to parse saved settings", e);
    }
  }
  if (stored) {
    const target = settings as unknown as Record<string, unknown>;
    for (const key of SETTINGS_KEYS) {
      const v = stored[key];
      if (v === undefined || v === null) continue;
      if (fits(KINDS[key], v)) target[key] = key === "includedFormats" ? [...(v as string[])] : v;
      else log("Failed to parse saved settings", `${key}: ${JSON.stringify(v)}`);
    }
  }
  if (storage.getItem(SETTINGS_MIGRATED_KEY) !== "true") {
    if (parseError !== null) log("Failed to run settings migration:", parseError);
    if (stored && stored.minMatchingTokens === 15) settings.minMatchingTokens = 10;
    storage.setItem(SETTINGS_MIGRATED_KEY, "true");
  }
  return settings;
}

export function saveSettings(storage: StorageLike, settings: ScanSettings): void {
  storage.setItem(SETTINGS_KEY, JSON.stringify(settings));
}

// The record sent with start_scan: the slider's "Unlimited" becomes a limit no file reaches.
export function settingsForScan(settings: ScanSettings): ScanSettings {
  const unlimited = settings.maxDurationSeconds >= MAX_DURATION_SLIDER_MAX;
  return {
    ...settings,
    includedFormats: [...settings.includedFormats],
    maxDurationSeconds: unlimited ? UNLIMITED_DURATION_SECONDS : settings.maxDurationSeconds,
  };
}

export function maxDurationLabel(seconds: number): string {
  return seconds >= MAX_DURATION_SLIDER_MAX ? "Unlimited" : `${Math.floor(seconds / 60)} Min`;
}

// Ticks or unticks one format; ticking appends it.
export function toggleFormat(formats: string[], format: string, on: boolean): string[] {
  const without = formats.filter((f) => f !== format);
  return on ? [...without, format] : without;
}

// "Reset Defaults": with the core's thread answer, every default and its thread count;
// without it, the defaults with 4 threads, keeping the formats and the length limit.
export function resetSettings(current: ScanSettings, optimalThreads: number | null): ScanSettings {
  if (optimalThreads !== null) return { ...defaultSettings(), maxThreads: optimalThreads };
  return {
    ...defaultSettings(),
    maxThreads: 4,
    includedFormats: [...current.includedFormats],
    maxDurationSeconds: current.maxDurationSeconds,
  };
}

// A slider's text as a setting: a whole number or a decimal, the fallback when unreadable.
export function parseSlider(text: string, whole: boolean, fallback: number): number {
  const v = whole ? Number.parseInt(text, 10) : Number.parseFloat(text);
  return Number.isFinite(v) ? v : fallback;
}
