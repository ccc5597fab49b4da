// The interface preferences kept in local storage, and the colour themes.
import type { StorageLike } from "./settings";

export const PREF_KEYS = {
  hideQuarantineWarning: "kestralune-hide-quarantine-warning",
  transferTags: "kestralune_transfer_tags",
  cleanupMethod: "kestralune_cleanup_method",
  protectAlbumIntegrity: "kestralune_protect_album_integrity",
  quarantineDir: "kestralune_quarantine_dir",
  theme: "kestralune_theme",
  tutorialDone: "kestralune_tutorial_done",
  hideSysRequirements: "kestralune_hide_sys_requirements",
} as const;

export const THEME_IDS = ["default-dark", "light", "cyberpunk", "macaw", "zoozle"] as const;
export type ThemeId = (typeof THEME_IDS)[number];

export function isThemeId(v: unknown): v is ThemeId {
  return typeof v === "string" && (THEME_IDS as readonly string[]).includes(v);
}

// The body class that selects a theme; the default palette needs none.
export function themeClass(theme: ThemeId): string | null {
  return theme === "default-dark" ? null : `${theme}-theme`;
}

// Puts the theme's class on the body and takes every other theme class off.
export function applyTheme(body: { classList: DOMTokenList }, theme: ThemeId): void {
  for (const id of THEME_IDS) {
    const cls = themeClass(id);
    if (cls) body.classList.remove(cls);
  }
  const cls = themeClass(theme);
  if (cls) body.classList.add(cls);
}

export interface Preferences {
  hideQuarantineWarning: boolean;
  transferTagsOnDelete: boolean;
  cleanupMethod: string;
  protectAlbumIntegrity: boolean;
  quarantineDir: string;
  theme: ThemeId;
  tutorialStep: number;
  hideSysRequirements: boolean;
}

// A stored theme that is not one of ours (an older build's, or a hand-edited one) shows
// the default palette.
export function loadPreferences(storage: Pick<StorageLike, "getItem">): Preferences {
  const theme = storage.getItem(PREF_KEYS.theme);
  return {
    hideQuarantineWarning: storage.getItem(PREF_KEYS.hideQuarantineWarning) === "true",
    transferTagsOnDelete: storage.getItem(PREF_KEYS.transferTags) !== "false",
    cleanupMethod: storage.getItem(PREF_KEYS.cleanupMethod) ?? "None",
    protectAlbumIntegrity: storage.getItem(PREF_KEYS.protectAlbumIntegrity) === "true",
    quarantineDir: storage.getItem(PREF_KEYS.quarantineDir) ?? "",
    theme: isThemeId(theme) ? theme : "default-dark",
    tutorialStep: storage.getItem(PREF_KEYS.tutorialDone) === "true" ? 0 : 1,
    hideSysRequirements: storage.getItem(PREF_KEYS.hideSysRequirements) === "true",
  };
}
