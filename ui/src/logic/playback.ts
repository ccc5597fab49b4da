// The player bar's clock and its texts. The core does not report the position: the page
// counts it while playing, and only the core says when the track has ended.

export interface Clock {
  isPlaying: boolean;
  position: number; // seconds
  duration: number; // seconds, as probed (may be shorter than the audio)
}

export const TICK_SECONDS = 0.1;

// One tick of the clock. A probed duration that is too short does not stop it: the
// position goes on (and the shown length with it) until the core says finished.
export function tick(c: Clock, finished: boolean): Clock {
  if (!c.isPlaying) return c;
  if (finished) {
    const end = Math.max(c.duration, c.position);
    return { isPlaying: false, position: end, duration: end };
  }
  // Counted in tenths, so that ten ticks make a whole second.
  return { ...c, position: Math.round((c.position + TICK_SECONDS) * 10) / 10 };
}

// The length the bar shows: the probe's, or the position when playback ran past it.
export const shownDuration = (c: Clock) => Math.max(c.duration, c.position);

// Play pressed at (or within a tick of) the end starts again from 0.
export const restartsFromZero = (c: Clock) => c.position >= shownDuration(c) - TICK_SECONDS;

// m:ss; "0:00" for what is not a number.
export function formatClock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export const artistText = (artist: string) => (!artist || artist === "Unknown" ? "NO ARTIST DATA" : artist);

// The panel's file name: the title, else the last path component, else "Audio File".
export function panelFileName(path: string, title: string): string {
  if (!path) return "No audio selected";
  if (title) return title;
  return path.split(/[\\/]/).pop() || "Audio File";
}

// The level meter's drawing state, one step per display frame.
export interface Meter {
  smoothed: number;
  bars: number[];
  frame: number;
}
export const newMeter = (): Meter => ({ smoothed: 0, bars: new Array(20).fill(0), frame: 0 });

export function meterStep(m: Meter, level: number, playing: boolean, t: number, volume: number, h: number, rand: () => number): Meter {
  const smoothed = m.smoothed + (level - m.smoothed) * 0.15;
  const s = Math.min(1.9, 2.5 * Math.sqrt(Math.max(0, smoothed)));
  const wobble = Math.abs(Math.sin(1.8 * t) * Math.cos(0.6 * t) + 0.15 * Math.sin(9.5 * t)) * 0.35 + 0.65;
  const k = s > 0.05 ? s * wobble : 0.05;
  const gain = volume === 0 ? 0 : Math.max(0.1, volume) * k;
  const n = m.frame;
  const bars = m.bars.map((b, i) => {
    let aim = 0;
    if (playing) {
      const r = rand();
      if (i < 6) aim = (Math.abs(Math.sin(0.2 * n)) * 0.75 + 0.25 * r) * 1.05 * h;
      else if (i < 14) aim = (Math.abs(Math.cos(0.45 * i + 0.1 * n)) * 0.6 + 0.4 * r) * 0.95 * h;
      else aim = (Math.abs(Math.sin(0.75 * i + 0.22 * n)) * 0.45 + 0.55 * r) * 0.8 * h;
      aim = Math.min(h, Math.max(1.5, aim * gain));
    }
    return b + (aim - b) * (i < 6 ? 0.2 : 0.15);
  });
  return { smoothed, bars, frame: n + 1 };
}
