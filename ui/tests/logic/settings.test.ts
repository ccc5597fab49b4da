import { describe, expect, test } from "vitest";
import {
  defaultSettings, loadSettings, maxDurationLabel, saveSettings, settingsForScan, SETTINGS_KEY, SETTINGS_MIGRATED_KEY,
  parseSlider, resetSettings, toggleFormat, UNLIMITED_DURATION_SECONDS,
} from "../../src/logic/settings";
import { MemoryStorage } from "./helpers";

function load(stored: unknown, extra: Record<string, string> = {}) {
  const storage = new MemoryStorage(extra);
  if (stored !== undefined) storage.setItem(SETTINGS_KEY, typeof stored === "string" ? stored : JSON.stringify(stored));
  const log: unknown[][] = [];
  const settings = loadSettings(storage, (...args) => log.push(args));
  return { settings, log, storage };
}

describe("loading stored settings", () => {
  test("no stored settings give the defaults", () => {
    const { settings, log } = load(undefined);
    expect(settings).toEqual(defaultSettings());
    expect(settings.includedFormats).toEqual(["mp3", "flac", "wav", "ape", "m4a", "aac", "ogg"]);
    expect(log).toEqual([]);
  });

  test.each([
    ["text that is not JSON", "{oops"],
    ["JSON that is not an object", "[1,2]"],
    ["JSON null", "null"],
  ])("%s gives the defaults and the console text", (_what, raw) => {
    const { settings, log } = load(raw);
    expect(settings).toEqual(defaultSettings());
    expect(log.map((l) => l[0])).toContain("Failed to parse saved settings");
  });

  test("missing and null keys take their defaults, the others are kept", () => {
    const { settings, log } = load({ similarityThreshold: 42, maxThreads: 3, includedFormats: ["flac"], peaksPerFrame: null });
    expect(settings).toEqual({ ...defaultSettings(), similarityThreshold: 42, maxThreads: 3, includedFormats: ["flac"] });
    expect(settings.tokenCap).toBe(700);
    expect(log).toEqual([]);
  });

  // A stored value the core would refuse made every scan fail until the defaults were
  // restored by hand: it now falls back to its default, with the console text.
  test.each([
    ["tokenCap", "abc"],
    ["tokenCap", 700.5],
    ["tokenCap", -1],
    ["maxThreads", true],
    ["minMatchingTokens", "10"],
    ["similarityThreshold", "80"],
    ["silenceThreshold", {}],
    ["includedFormats", "mp3"],
    ["includedFormats", ["mp3", 3]],
  ])("a stored %s of %j falls back to its default", (key, value) => {
    const { settings, log } = load({ ...defaultSettings(), similarityThreshold: 33, [key]: value });
    expect(settings).toEqual({ ...defaultSettings(), similarityThreshold: key === "similarityThreshold" ? 20 : 33 });
    expect(log).toHaveLength(1);
    expect(log[0][0]).toBe("Failed to parse saved settings");
    expect(String(log[0][1])).toContain(key);
  });

  test("written settings read back unchanged", () => {
    const storage = new MemoryStorage({ [SETTINGS_MIGRATED_KEY]: "true" });
    const s = { ...defaultSettings(), minMatchingTokens: 15, includedFormats: ["ogg", "mp3"], peakMinMagnitude: 0.5 };
    saveSettings(storage, s);
    expect(loadSettings(storage, () => {})).toEqual(s);
  });
});

describe("the minMatchingTokens migration", () => {
  test.each([
    [15, 10],
    [14, 14],
    [16, 16],
  ])("a stored %i becomes %i", (stored, expected) => {
    const { settings, storage } = load({ minMatchingTokens: stored });
    expect(settings.minMatchingTokens).toBe(expected);
    expect(storage.getItem(SETTINGS_MIGRATED_KEY)).toBe("true");
  });

  // It ran at every start, so a user who chose 15 got 10 back each time.
  test("runs once: a 15 chosen afterwards stays", () => {
    const { settings, storage } = load({ minMatchingTokens: 15 });
    saveSettings(storage, { ...settings, minMatchingTokens: 15 });
    expect(loadSettings(storage, () => {}).minMatchingTokens).toBe(15);
  });

  test("a fresh installation counts as migrated", () => {
    const { storage } = load(undefined);
    saveSettings(storage, { ...defaultSettings(), minMatchingTokens: 15 });
    expect(loadSettings(storage, () => {}).minMatchingTokens).toBe(15);
  });

  test("unreadable stored settings also report the migration's console text", () => {
    const { log } = load("{oops");
    expect(log.map((l) => l[0])).toEqual(["Failed to parse saved settings", "Failed to run settings migration:"]);
  });
});

describe("the record sent with start_scan", () => {
  // At "Unlimited" the slider's 3600 s went out as the limit and longer files were
  // skipped without a word.
  test.each([
    [3600, UNLIMITED_DURATION_SECONDS, "Unlimited"],
    [4000, UNLIMITED_DURATION_SECONDS, "Unlimited"],
    [3540, 3540, "59 Min"],
    [60, 60, "1 Min"],
  ])("a slider value of %i sends %d (%s)", (slider, sent, label) => {
    const s = { ...defaultSettings(), maxDurationSeconds: slider };
    expect(settingsForScan(s).maxDurationSeconds).toBe(sent);
    expect(s.maxDurationSeconds).toBe(slider);
    expect(maxDurationLabel(slider)).toBe(label);
  });

  test("unticking every format sends an empty list; ticking appends", () => {
    let f = ["mp3", "flac"];
    f = toggleFormat(f, "flac", false);
    f = toggleFormat(f, "mp3", false);
    expect(settingsForScan({ ...defaultSettings(), includedFormats: f }).includedFormats).toEqual([]);
    expect(toggleFormat(["ogg"], "mp3", true)).toEqual(["ogg", "mp3"]);
  });
});

describe("Reset Defaults", () => {
  const edited = { ...defaultSettings(), similarityThreshold: 55, minMatchingTokens: 30, maxThreads: 9, tokenCap: 100,
    includedFormats: ["flac"], maxDurationSeconds: 600 };

  test("with the core's answer: every default, the seven formats and the core's thread count", () => {
    expect(resetSettings(edited, 14)).toEqual({ ...defaultSettings(), maxThreads: 14 });
    expect(resetSettings(edited, 14).includedFormats).toEqual(["mp3", "flac", "wav", "ape", "m4a", "aac", "ogg"]);
  });

  test("without it: 4 threads, the formats and the length limit stay as they were", () => {
    const reset = resetSettings(edited, null);
    expect(reset).toEqual({ ...defaultSettings(), maxThreads: 4, includedFormats: ["flac"], maxDurationSeconds: 600 });
    expect(reset.includedFormats).not.toBe(edited.includedFormats);
  });
});

test.each<[string, boolean, number, number]>([
  ["12", true, 1, 12],
  ["12.7", true, 1, 12],
  ["12.7", false, 1, 12.7],
  ["", true, 2, 2],
  ["abc", false, 1, 1],
])("slider text %j (whole %s, fallback %d) is %d", (text, whole, fallback, value) => {
  expect(parseSlider(text, whole, fallback)).toBe(value);
});
