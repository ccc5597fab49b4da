import { useLayoutEffect, useRef, type ReactNode } from "react";
import { paintsInSoftware, turnEdges } from "./frameTurn";

// How far the glow reaches beyond the frame: three times its blur.
const GLOW_BLUR = 16;
const GLOW_REACH = 3 * GLOW_BLUR;
const EDGES = ["top", "bottom", "left", "right"] as const;

interface Props {
  className: string;
  off?: boolean;
  dragging?: boolean;
  children: ReactNode;
}

// A frame of a multi-colour conic gradient that turns once every 12 s, with a blurred
// copy behind it as a glow. The frame shows its gradient through four edge strips (the
// content covers the inside), so that a turn repaints the strips and nothing under the
// content. Where the view paints on the GPU each strip holds the gradient drawn once on
// a square layer centred on the frame, large enough to cover it at every angle, and only
// turning that layer moves it. In software each strip draws the gradient itself around
// the frame's centre, at the angle the clock gives. The glow is drawn once, on a canvas,
// whenever the frame's size or the theme changes.
export function GlowFrame({ className, off = false, dragging = false, children }: Props) {
  const frame = useRef<HTMLDivElement>(null);
  const glow = useRef<HTMLCanvasElement>(null);
  const software = paintsInSoftware();

  useLayoutEffect(() => {
    const f = frame.current;
    if (!f) return;
    const edges = [...f.querySelectorAll<HTMLElement>(":scope > .glow-edge")];
    const place = () => {
      const w = f.offsetWidth;
      const h = f.offsetHeight;
      const side = Math.ceil(Math.hypot(w, h)) + 2;
      for (const edge of edges) {
        // The frame's centre in the edge's own coordinates.
        const x = w / 2 - edge.offsetLeft;
        const y = h / 2 - edge.offsetTop;
        const layer = edge.firstElementChild as HTMLElement | null;
        if (layer) {
          layer.style.width = layer.style.height = `${side}px`;
          layer.style.left = `${x - side / 2}px`;
          layer.style.top = `${y - side / 2}px`;
        } else {
          edge.style.setProperty("--centre", `${x}px ${y}px`);
        }
      }
      if (glow.current && !off) drawGlow(glow.current, w, h);
    };
    place();
    const resized = new ResizeObserver(place);
    resized.observe(f);
    // A theme is a class on the body: its colours are redrawn into the glow.
    const themed = new MutationObserver(place);
    themed.observe(document.body, { attributes: true, attributeFilter: ["class"] });
    const stop = off ? () => {} : turnEdges(edges);
    return () => {
      resized.disconnect();
      themed.disconnect();
      stop();
    };
  }, [off]);

  const mode = software ? "stepped" : "smooth";
  return (
    <div ref={frame} className={`glow-frame ${mode} ${className} ${off ? "off" : ""} ${dragging ? "dragging" : ""}`}>
      {!off && <canvas ref={glow} className="glow-halo" aria-hidden="true" />}
      {EDGES.map((e) => (
        <span key={e} className={`glow-edge ${e}`} aria-hidden="true">
          {!software && <span className="glow-layer" />}
        </span>
      ))}
      {children}
    </div>
  );
}

// The theme's accents around the frame's centre, in the order of the frame's gradient.
function conic(g: CanvasRenderingContext2D, x: number, y: number): CanvasGradient {
  const css = getComputedStyle(document.body);
  const colours = ["--neon-cyan", "--neon-magenta", "--neon-yellow", "--neon-green", "--neon-cyan"].map(
    (v) => css.getPropertyValue(v).trim() || "#0066FF",
  );
  // The canvas starts its angles at three o'clock, CSS at twelve.
  const grad = g.createConicGradient(-Math.PI / 2, x, y);
  colours.forEach((c, i) => grad.addColorStop(i / (colours.length - 1), c));
  return grad;
}

// The frame's shape filled with its gradient, blurred: a soft alpha from the shadow of
// the shape drawn outside the canvas, then the gradient laid into that alpha.
function drawGlow(c: HTMLCanvasElement, w: number, h: number) {
  const g = c.getContext("2d");
  if (!g || w === 0 || h === 0) return;
  const dpr = window.devicePixelRatio || 1;
  const cw = w + 2 * GLOW_REACH;
  const ch = h + 2 * GLOW_REACH;
  c.width = Math.round(cw * dpr);
  c.height = Math.round(ch * dpr);
  c.style.width = `${cw}px`;
  c.style.height = `${ch}px`;
  c.style.left = c.style.top = `${-GLOW_REACH}px`;
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  const radius = parseFloat(getComputedStyle(c.parentElement as HTMLElement).borderTopLeftRadius) || 0;
  const away = cw + 2 * GLOW_REACH;
  g.save();
  // A canvas shadow's blur is twice the standard deviation; CSS's blur is the deviation.
  g.shadowBlur = 2 * GLOW_BLUR * dpr;
  g.shadowColor = "#000";
  g.shadowOffsetX = away * dpr;
  g.beginPath();
  g.roundRect(GLOW_REACH - away, GLOW_REACH, w, h, radius);
  g.fill();
  g.restore();
  g.globalCompositeOperation = "source-in";
  g.fillStyle = conic(g, cw / 2, ch / 2);
  g.fillRect(0, 0, cw, ch);
  g.globalCompositeOperation = "source-over";
}
