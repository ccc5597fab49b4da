import { describe, expect, test } from "vitest";
import { feedbackMailUrl } from "../../src/logic/feedback";
import { applyTheme, loadPreferences, type ThemeId } from "../../src/logic/preferences";
import { MemoryStorage } from "./helpers";

// A class list that refuses what the browser refuses (a token with a space throws).
function body(initial: string[] = []) {
  const set = new Set(initial);
  const classList = {
    add: (c: string) => {
      if (/\s/.test(c) || c === "") throw new DOMException("The token provided contains HTML space characters", "InvalidCharacterError");
      set.add(c);
    },
    remove: (c: string) => void set.delete(c),
  } as unknown as DOMTokenList;
  return { classList, classes: () => [...set].sort() };
}

describe("themes", () => {
  test.each<[string | null, ThemeId]>([
    [null, "default-dark"],
    ["light", "light"],
    ["zoozle", "zoozle"],
    // An id with a space made adding the class throw at start and the page stayed blank.
    ["neon night", "default-dark"],
    ["LIGHT", "default-dark"],
    ["", "default-dark"],
  ])("a stored %j applies %s", (stored, theme) => {
    const prefs = loadPreferences(new MemoryStorage(stored === null ? {} : { kestralune_theme: stored }));
    expect(prefs.theme).toBe(theme);
    const b = body();
    expect(() => applyTheme(b, prefs.theme)).not.toThrow();
  });

  test("switching themes leaves only the new theme's class; default-dark leaves none", () => {
    const b = body(["cyberpunk-theme", "macaw-theme", "other"]);
    applyTheme(b, "light");
    expect(b.classes()).toEqual(["light-theme", "other"]);
    applyTheme(b, "default-dark");
    expect(b.classes()).toEqual(["other"]);
  });
});

test.each<[Record<string, string>, Partial<ReturnType<typeof loadPreferences>>]>([
  [{}, { hideQuarantineWarning: false, transferTagsOnDelete: true, cleanupMethod: "None", protectAlbumIntegrity: false, quarantineDir: "", tutorialStep: 1, hideSysRequirements: false }],
  [{ "kestralune-hide-quarantine-warning": "true", kestralune_transfer_tags: "false", kestralune_protect_album_integrity: "true" }, { hideQuarantineWarning: true, transferTagsOnDelete: false, protectAlbumIntegrity: true }],
  [{ kestralune_transfer_tags: "no", kestralune_protect_album_integrity: "yes" }, { transferTagsOnDelete: true, protectAlbumIntegrity: false }],
  [{ kestralune_tutorial_done: "true", kestralune_hide_sys_requirements: "true", kestralune_quarantine_dir: "/v" }, { tutorialStep: 0, hideSysRequirements: true, quarantineDir: "/v" }],
])("stored preferences %j", (stored, expected) => {
  expect(loadPreferences(new MemoryStorage(stored))).toMatchObject(expected);
});

// The link said "Version: 1.0" whatever the build and left its spaces unencoded.
test("the feedback link carries the application's version, encoded", () => {
  const url = feedbackMailUrl("2.1.20", "team@example.org");
  expect(url).toBe("mailto:team@example.org?subject=Kestralune%20Feedback&body=Version%3A%202.1.20%20%0D%0AIssue%3A%20");
  expect(url).not.toMatch(/\s/);
  const q = new URL(url).searchParams;
  expect(q.get("subject")).toBe("Kestralune Feedback");
  expect(q.get("body")).toBe("Version: 2.1.20 \r\nIssue: ");
});
