// The update modal's stages: the real download and install as the update service
// reports it, and the demonstration that only pretends.
import type { DownloadEvent } from "../bridge";
import { formatBytes } from "./format";

export interface UpdateProgress {
  installing: boolean;
  percent: number;
  received: number;
  expected: number; // 0: the size is unknown
  message: string;
  error: string | null;
  finished: boolean;
}

export const INITIAL_PROGRESS: UpdateProgress = {
  installing: false,
  percent: 0,
  received: 0,
  expected: 0,
  message: "[ PREPARING CRYPTO SIGNATURES ]",
  error: null,
  finished: false,
};

export const NETWORK_ERROR = "Unknown network error during installation. Please check your internet connection.";
export const RELAUNCH_ERROR =
  "Installation completed but failed to relaunch application automatically. Please close and reopen Kestralune manually.";

export type UpdateAction =
  | { type: "start" }
  | { type: "download"; event: DownloadEvent }
  | { type: "installed" }
  | { type: "failed"; error: string }
  | { type: "relaunchFailed" };

export function updateProgress(s: UpdateProgress, a: UpdateAction): UpdateProgress {
  switch (a.type) {
    case "start":
      return { ...s, installing: true, error: null, percent: 0, received: 0, expected: 0, message: "[ NEGOTIATING VERIFICATION TOKENS ]" };
    case "download": {
      const e = a.event;
      if (e.event === "Started") return { ...s, expected: e.data.contentLength ?? 0, message: "[ CONNECTED - RETRIEVING ARCHIVE ]" };
      if (e.event === "Finished") return { ...s, percent: 100, message: "[ INSTALLING - DEPLOYING BINARIES ]" };
      const received = s.received + e.data.chunkLength;
      if (s.expected > 0) {
        // A server that announced too few bytes must not take the bar past its end.
        const percent = Math.min(100, Math.floor((received / s.expected) * 100));
        return { ...s, received, percent, message: `[ DOWNLOADING PACKAGE - ${percent}% ]` };
      }
      return { ...s, received, message: `[ DOWNLOADING PACKAGE - ${formatBytes(received)} ]` };
    }
    case "installed":
      return { ...s, message: "[ INSTALLATION COMPLETE - REBOOTING APPLICATION ]", finished: true };
    case "failed":
      return { ...s, installing: false, error: a.error || NETWORK_ERROR };
    case "relaunchFailed":
      // Installed, but still this process: the modal offers a way out.
      return { ...s, error: RELAUNCH_ERROR };
  }
}

export const DEMO_PACKAGE_BYTES = 48_234_850;
export const DEMO_TICK_MS = 200;
export const DEMO_SUCCESS_DELAY_MS = 1000;
export const RELAUNCH_DELAY_MS = 1500;

// The demonstration's message at progress t (below 100): the first stage whose limit is
// at least t.
export function demoMessage(t: number, percent: number): string {
  if (t <= 15) return "[ ESTABLISHING SECURE TUNNEL ]";
  if (t <= 65) return `[ DOWNLOADING PACKAGE - ${percent}% ]`;
  if (t <= 85) return "[ DECRYPTION & CHECKSUM VERIFICATION ]";
  if (t <= 95) return "[ OVERWRITING PACKAGES NATIVELY ]";
  return "[ RELAUNCHING SYSTEM HOOKS ]";
}

// One 200 ms step of the demonstration: t grows by 2 plus a random amount below 8.
export function demoStep(s: UpdateProgress, t: number, random: number): { t: number; state: UpdateProgress; done: boolean } {
  const next = t + 2 + random * 8;
  if (next >= 100) {
    return {
      t: 100,
      done: true,
      state: { ...s, percent: 100, received: s.expected, message: "[ UPGRADE SUCCESSFUL - STANDBY FOR RELAUNCH ]" },
    };
  }
  const percent = Math.floor(next);
  return {
    t: next,
    done: false,
    state: { ...s, percent, received: Math.floor((next / 100) * s.expected), message: demoMessage(next, percent) },
  };
}

export const DEMO_VERSIONS = { current: "1.0.220", offered: "1.1.0" };
export const DEMO_NOTES = [
  "- OVERHAUL: Rebuilt acoustic matching core with faster token alignment.",
  "- FIXED: Rare stall when scanning network shares with thousands of folders.",
  "- ENHANCED: Waveform view renders long recordings with less memory.",
  "- SECURITY: Update packages are verified against the signing key before install.",
  "- STABILITY: Fingerprint cache writes survive an interrupted scan.",
].join("\n");

// Release notes one line each; "- text" becomes a bullet.
export function noteLines(body: string | null): { bullet: boolean; text: string }[] {
  if (!body) return [];
  return body.split(/\r?\n/).map((line) => (line.startsWith("-") ? { bullet: true, text: line.slice(2) } : { bullet: false, text: line }));
}
