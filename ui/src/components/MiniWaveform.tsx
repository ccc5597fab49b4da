import { useLayoutEffect, useMemo, useRef } from "react";
import { nextFrame } from "../hooks/nextFrame";
import { parsePeaks } from "../logic/members";
import { acquireCanvas, releaseCanvas } from "./canvasPool";

const WIDTH = 450;
const HEIGHT = 72;
const STEP = 1.5;
const SCALE = 54;

function draw(canvas: HTMLCanvasElement, peaks: number[], colour: string) {
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  ctx.clearRect(0, 0, WIDTH, HEIGHT);
  ctx.fillStyle = colour;
  ctx.beginPath();
  const rounded = typeof ctx.roundRect === "function";
  for (let i = 0; i < peaks.length; i++) {
    const h = Math.max(1.5, peaks[i] * SCALE);
    const x = i * STEP;
    const y = (HEIGHT - h) / 2;
    if (rounded) ctx.roundRect(x, y, 1, h, 0.3);
    else ctx.rect(x, y, 1, h);
  }
  ctx.fill();
}

// Envelopes of rows that have just scrolled in are drawn over the next frames, a few
// milliseconds' worth each, so a jump across the list never holds a frame up.
const pending = new Map<HTMLCanvasElement, () => void>();
let scheduled = false;
const FRAME_BUDGET_MS = 4;

function drawPending() {
  scheduled = false;
  const start = performance.now();
  for (const [canvas, job] of pending) {
    pending.delete(canvas);
    job();
    if (performance.now() - start > FRAME_BUDGET_MS) break;
  }
  if (pending.size > 0) schedule();
}

function schedule() {
  scheduled = true;
  nextFrame(drawPending);
}

function scheduleDraw(canvas: HTMLCanvasElement, job: () => void) {
  pending.set(canvas, job);
  if (!scheduled) schedule();
}

// A member's 300-point envelope, one bar per value.
export function MiniWaveform({ peaks, colour }: { peaks: string; colour: string }) {
  const host = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const values = useMemo(() => parsePeaks(peaks), [peaks]);
  const empty = values.length === 0;

  useLayoutEffect(() => {
    if (empty || !host.current) return;
    const c = acquireCanvas(WIDTH, HEIGHT);
    c.className = "mini-waveform-canvas";
    c.getContext("2d")?.clearRect(0, 0, WIDTH, HEIGHT);
    host.current.appendChild(c);
    canvas.current = c;
    return () => {
      canvas.current = null;
      pending.delete(c);
      releaseCanvas(c);
    };
  }, [empty]);

  useLayoutEffect(() => {
    const c = canvas.current;
    if (c) scheduleDraw(c, () => draw(c, values, colour));
  }, [values, colour, empty]);

  return (
    <div ref={host} className="mini-waveform">
      {empty && <span className="no-waveform">No Waveform</span>}
    </div>
  );
}
