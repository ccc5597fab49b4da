import { describe, expect, test } from "vitest";
import { formatClock, restartsFromZero, shownDuration, tick, type Clock } from "../../src/logic/playback";
import {
  chooseLevel, clampZoom, drawOverview, drawRange, drawWaveform, previewText, toWaveform, windowStart, type RawPoint,
  type RawWaveform,
} from "../../src/logic/waveform";

describe("position clock", () => {
  test("it counts while playing and ends only when the core says finished, even past a short probe", () => {
    let c: Clock = { isPlaying: true, position: 0, duration: 0.25 };
    for (let i = 0; i < 5; i++) c = tick(c, false);
    expect(c.isPlaying).toBe(true);
    expect(c.position).toBeCloseTo(0.5);
    expect(shownDuration(c)).toBeCloseTo(0.5);
    c = tick(c, true);
    expect(c).toEqual({ isPlaying: false, position: c.duration, duration: c.duration });
    expect(c.duration).toBeCloseTo(0.5);
    expect(restartsFromZero(c)).toBe(true);
    expect(tick(c, false)).toBe(c);
    // Finished early (a long probe): the bar shows the end.
    expect(tick({ isPlaying: true, position: 3, duration: 10 }, true)).toEqual({ isPlaying: false, position: 10, duration: 10 });
    expect(restartsFromZero({ isPlaying: false, position: 5, duration: 10 })).toBe(false);
  });

  test.each<[number, string]>([[0, "0:00"], [59.9, "0:59"], [61, "1:01"], [600, "10:00"], [NaN, "0:00"], [Infinity, "0:00"]])(
    "formatClock(%d) is %s", (s, t) => expect(formatClock(s)).toBe(t),
  );
});

const pt = (v: number): RawPoint => ({
  min: -v, max: v, rms: v / 2, low: 0.5, mid: 0.3, high: 0.2,
  subPeaks: [0, 1, 2, 3].map(() => ({ min: -v, max: v, rms: v / 2, low: 0.5, mid: 0.3, high: 0.2 })),
});
const raw = (levels: number[], peaks = 12): RawWaveform => ({
  durationSeconds: 300, sampleRate: 44100, peaks: Array.from({ length: peaks }, () => pt(0.5)),
  pyramid: levels.map((n) => ({ bucketCount: n, peaks: Array.from({ length: n }, (_, i) => pt(i / n)) })),
});

// A painter that records every filled rectangle.
function recorder() {
  const rects: { x: number; y: number; w: number; h: number; c: string }[] = [];
  return {
    rects, fillStyle: "" as unknown as string, strokeStyle: "",
    fillRect(x: number, y: number, w: number, h: number) { rects.push({ x, y, w, h, c: String(this.fillStyle) }); },
    strokeRect() {},
  };
}

describe("waveform view", () => {
  test("levels: the pyramid's levels with points, else the display peaks; none at all for an empty analysis", () => {
    expect(toWaveform(raw([3, 0, 8])).levels.map((l) => l.count)).toEqual([3, 8]);
    expect(toWaveform(raw([])).levels.map((l) => l.count)).toEqual([12]);
    expect(toWaveform(raw([], 0)).levels).toEqual([]);
    const w = toWaveform(raw([4]));
    expect(w.levels[0]).toMatchObject({ bucketCount: 4, count: 4, sub: 4, stride: 30 });
  });

  test("zoom stays within 1 to 128, and the level fits the canvas at that zoom", () => {
    expect([0, 0.5, 1, 64, 128, 500, NaN].map(clampZoom)).toEqual([1, 1, 1, 64, 128, 128, 1]);
    const levels = toWaveform(raw([100, 400, 1600])).levels;
    expect(chooseLevel(levels, 100, 1)?.count).toBe(100);
    expect(chooseLevel(levels, 1000, 1)?.count).toBe(400);
    expect(chooseLevel(levels, 1000, 128)?.count).toBe(1600);
    expect(chooseLevel([], 1000, 1)).toBeNull();
  });

  test("the window follows playback when zoomed", () => {
    expect(windowStart(1, 0.9)).toBe(0);
    expect(windowStart(2, 0.9)).toBe(0.5);
    expect(windowStart(2, 0.1)).toBe(0);
    expect(windowStart(4, 0.5)).toBe(0.375);
  });

  test("the drawn points never run past the level's last point, at any zoom", () => {
    for (const n of [1, 3, 300, 1200]) {
      for (const z of [1, 1.5, 2, 7.3, 128]) {
        for (const progress of [0, 0.37, 0.999, 1]) {
          const r = drawRange(n, windowStart(z, progress), 1 / z);
          expect(r.last).toBeLessThanOrEqual(n - 1);
          expect(r.first).toBeGreaterThanOrEqual(0);
        }
      }
    }
    // Every drawn value is a real one (a read past the end gives NaN sizes).
    const level = toWaveform(raw([50])).levels[0];
    for (const [zoom, progress] of [[1, 1], [2, 1], [3.7, 0.99], [128, 1]]) {
      const g = recorder();
      drawWaveform(g, { width: 800, height: 100, level, start: windowStart(zoom, progress), zoom, progress, bands: { low: true, mid: true, high: true }, transients: true });
      expect(g.rects.every((r) => [r.x, r.y, r.w, r.h].every(Number.isFinite))).toBe(true);
    }
  });

  test("bands nest high, mid, low; with every band off each column is neutral", () => {
    const level = toWaveform(raw([10])).levels[0];
    const on = recorder();
    drawWaveform(on, { width: 400, height: 100, level, start: 0, zoom: 1, progress: 0, bands: { low: true, mid: true, high: true }, transients: false });
    const cols = on.rects.filter((r) => r.c.startsWith("rgba(106") || r.c.startsWith("rgba(24") || r.c.startsWith("rgba(255, 128"));
    expect(cols.length).toBe(10 * 4 * 3);
    const [h, m, l] = cols.slice(12, 15); // one sub-peak's three bars
    expect(m.h / h.h).toBeCloseTo(0.8);
    expect(l.h / h.h).toBeCloseTo(0.5);

    const off = recorder();
    const bands = { low: false, mid: false, high: false };
    drawWaveform(off, { width: 400, height: 100, level, start: 0, zoom: 1, progress: 0, bands, transients: false });
    const neutral = off.rects.filter((r) => r.c === "rgba(30, 41, 59, 0.22)");
    expect(neutral.length).toBe(40);
    expect(off.rects.some((r) => r.c.startsWith("rgba(106") || r.c.startsWith("rgba(24,"))).toBe(false);
    const strip = recorder();
    drawOverview(strip, level, bands, 0, 1);
    expect(strip.rects.filter((r) => r.c === "rgba(30, 41, 59, 0.22)").length).toBe(10);
  });

  test("the overview's part of an analysis text parses on its own before the rest is in", () => {
    const text = JSON.stringify(raw([3, 9]));
    const cut = text.indexOf('{"bucketCount":9') + 5; // the second level only begun
    const head = previewText(text.slice(0, cut));
    expect(head).not.toBeNull();
    const w = toWaveform(JSON.parse(head!));
    expect(w.levels.map((l) => l.count)).toEqual([3]);
    expect(w.peakCount).toBe(12);
    expect(previewText(text.slice(0, text.indexOf('{"bucketCount":3') + 20))).toBeNull();
    expect(toWaveform(JSON.parse(previewText(JSON.stringify(raw([])))!)).levels.map((l) => l.count)).toEqual([12]);
  });
});
