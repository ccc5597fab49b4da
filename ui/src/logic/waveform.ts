// The waveform view's rules: the analysis in compact arrays, the zoom, the level and
// window chosen, and the drawing of the canvas and the overview strip.

// One point as the core sends it (the sub-peaks carry the same six values).
export interface RawPoint {
  min: number;
  max: number;
  rms: number;
  low: number;
  mid: number;
  high: number;
  subPeaks?: RawPoint[];
}
export interface RawWaveform {
  durationSeconds: number;
  sampleRate: number;
  peaks: RawPoint[];
  pyramid: { bucketCount: number; peaks: RawPoint[] }[];
}

// Six values (min, max, rms, low, mid, high) for each point and then for each of its
// `sub` sub-peaks: a point takes `stride` = (1 + sub) × 6 numbers.
export const FIELDS = 6;
export interface WaveLevel {
  bucketCount: number;
  count: number;
  sub: number;
  stride: number;
  data: Float32Array;
}
export interface Waveform {
  durationSeconds: number;
  sampleRate: number;
  peakCount: number;
  levels: WaveLevel[]; // coarsest first, never empty for a file with points
}

function packLevel(bucketCount: number, points: RawPoint[]): WaveLevel {
  const sub = Math.max(1, points[0]?.subPeaks?.length ?? 1);
  const stride = (1 + sub) * FIELDS;
  const data = new Float32Array(points.length * stride);
  let k = 0;
  const put = (s: RawPoint) => {
    data[k++] = s.min; data[k++] = s.max; data[k++] = s.rms; data[k++] = s.low; data[k++] = s.mid; data[k++] = s.high;
  };
  for (const p of points) {
    put(p);
    const subs = p.subPeaks && p.subPeaks.length > 0 ? p.subPeaks : [p];
    for (let j = 0; j < sub; j++) put(subs[Math.min(j, subs.length - 1)]);
  }
  return { bucketCount, count: points.length, sub, stride, data };
}

// The levels that have points; without any, one level made of the display peaks.
export function toWaveform(raw: RawWaveform): Waveform {
  const pyramid = (raw.pyramid ?? []).filter((l) => l.peaks && l.peaks.length > 0);
  const peaks = raw.peaks ?? [];
  const levels = pyramid.length > 0
    ? pyramid.map((l) => packLevel(l.bucketCount, l.peaks))
    : peaks.length > 0 ? [packLevel(peaks.length, peaks)] : [];
  return { durationSeconds: raw.durationSeconds, sampleRate: raw.sampleRate, peakCount: peaks.length, levels };
}

// The start of an analysis's text up to the end of its coarsest level, closed so that it
// parses: enough for the overview while the rest still arrives. null until it is there.
export function previewText(text: string): string | null {
  const key = text.indexOf('"pyramid":[');
  if (key < 0) return null;
  let depth = 0;
  for (let i = key + 11; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 123 || c === 91) depth++; // { [
    else if (c === 125 || c === 93) { // } ]
      if (depth === 0) return text.slice(0, i) + "]}"; // an empty pyramid
      if (--depth === 0) return text.slice(0, i + 1) + "]}";
    }
  }
  return null;
}

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 128;
export const clampZoom = (z: number) => (Number.isFinite(z) ? Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z)) : MIN_ZOOM);

// The first level (coarsest first) fine enough for the canvas at this zoom, else the finest.
export function chooseLevel(levels: WaveLevel[], cssWidth: number, zoom: number): WaveLevel | null {
  if (levels.length === 0) return null;
  return levels.find((l) => l.bucketCount * 4 >= cssWidth * zoom) ?? levels[levels.length - 1];
}

// Where the visible window starts, as a fraction of the file: at zoom 1 the whole file,
// zoomed in it follows playback.
export function windowStart(zoom: number, progress: number): number {
  const d = 1 / clampZoom(zoom);
  if (d >= 1) return 0;
  const p = Number.isFinite(progress) ? progress : 0;
  return Math.min(1 - d, Math.max(0, p - d / 2));
}

// The points drawn for a window: from its first point over ceil(n·d) + 2 points, but
// never past the level's last point.
export function drawRange(count: number, start: number, d: number): { first: number; last: number; offset: number; slots: number } {
  const b = start * count;
  const first = Math.min(Math.max(0, Math.floor(b)), Math.max(0, count - 1));
  const slots = Math.ceil(count * d) + 2;
  const last = Math.min(count - 1, first + slots - 1);
  return { first, last, offset: b - first, slots };
}

export interface Bands {
  low: boolean;
  mid: boolean;
  high: boolean;
}

// Anything with the drawing calls both views use (a canvas context, or a test's recorder).
export interface Painter {
  fillStyle: string | CanvasGradient | CanvasPattern;
  fillRect(x: number, y: number, w: number, h: number): void;
}

const NEUTRAL = "rgba(30, 41, 59, 0.22)";
const CANVAS_COLOURS = { high: "rgba(106, 178, 255, 0.9)", mid: "rgba(24, 230, 198, 0.9)", low: "rgba(255, 128, 24, 0.9)" };
const STRIP_COLOURS = { high: "rgba(106, 178, 255, 0.6)", mid: "rgba(24, 230, 198, 0.7)", low: "rgba(255, 128, 24, 0.8)" };

// One column centred on `mid`: the nested bands, or the neutral colour without enabled energy.
function column(g: Painter, x: number, w: number, mid: number, h: number, low: number, midE: number, e: number, bands: Bands, colours: typeof CANVAS_COLOURS) {
  if (e <= 0) {
    g.fillStyle = NEUTRAL;
    g.fillRect(x, mid - h / 2, w, h);
    return;
  }
  const bar = (height: number, colour: string) => {
    g.fillStyle = colour;
    g.fillRect(x, mid - height / 2, w, height);
  };
  if (bands.high) bar(h, colours.high);
  if (bands.mid) bar((h * (low + midE)) / e, colours.mid);
  if (bands.low) bar((h * low) / e, colours.low);
}

const energy = (bands: Bands, low: number, mid: number, high: number) =>
  (bands.low ? low : 0) + (bands.mid ? mid : 0) + (bands.high ? high : 0);

export interface CanvasView {
  width: number; // device pixels
  height: number;
  level: WaveLevel;
  start: number; // window start, fraction of the file
  zoom: number;
  progress: number;
  bands: Bands;
  transients: boolean;
}

export function drawWaveform(g: Painter & { fillStyle: unknown }, v: CanvasView): void {
  const { width, height, level, bands } = v;
  const half = height / 2;
  g.fillStyle = "#020617";
  g.fillRect(0, 0, width, height);
  g.fillStyle = "rgba(148,163,184,.18)";
  g.fillRect(0, half - 0.5, width, 1);
  const d = 1 / clampZoom(v.zoom);
  const r = drawRange(level.count, v.start, d);
  const w = width / (r.last - r.first + 1);
  const u = w / level.sub;
  for (let i = r.first; i <= r.last; i++) {
    for (let j = 0; j < level.sub; j++) {
      const k = i * level.stride + (1 + j) * FIELDS;
      const [min, max, rms, low, mid, high] = level.data.subarray(k, k + FIELDS);
      const x = (i - r.first - r.offset) * w + j * u;
      const e = energy(bands, low, mid, high);
      const t = Math.max(1e-6, low + mid + high);
      const h = Math.max(1, Math.pow((rms * e) / t, 0.85) * half * 1.5);
      column(g, x, Math.max(0.5, u - 0.25), half, h, bands.low ? low : 0, bands.mid ? mid : 0, e, bands, CANVAS_COLOURS);
      if (v.transients) {
        g.fillStyle = "rgba(255, 255, 255, 0.15)";
        const top = half - 0.7 * max * half;
        g.fillRect(x + 0.4 * u, top, Math.max(0.35, 0.2 * u), Math.max(1, ((max - min) * e) / t * half * 0.7));
      }
    }
  }
  const p = Math.min(1, Math.max(0, (v.progress - v.start) / d));
  g.fillStyle = "rgba(103,232,249,.10)";
  g.fillRect(0, 0, p * width, height);
  g.fillStyle = "rgba(255,255,255,.8)";
  g.fillRect(p * width - 0.5, 0, 1, height);
}

// The coarsest level in a 1000 × 32 box, and the frame of the visible window.
export function drawOverview(g: Painter & { strokeStyle: unknown; strokeRect(x: number, y: number, w: number, h: number): void }, level: WaveLevel, bands: Bands, start: number, zoom: number): void {
  const n = level.count;
  const step = 1000 / n;
  const w = Math.max(0.4, step - 0.3);
  for (let i = 0; i < n; i++) {
    const k = i * level.stride;
    const [rms, low, mid, high] = level.data.subarray(k + 2, k + 6);
    const e = energy(bands, low, mid, high);
    const t = Math.max(1e-6, low + mid + high);
    const h = Math.max(1, Math.pow((rms * e) / t, 0.85) * 22);
    column(g, i * step, w, 16, h, bands.low ? low : 0, bands.mid ? mid : 0, e, bands, STRIP_COLOURS);
  }
  g.strokeStyle = "rgba(255,255,255,.7)";
  g.strokeRect(start * 1000, 0.5, 1000 / clampZoom(zoom), 31);
}
