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
// the frame's centre, at the angle the clock gives. The glow is drawn once, whenever the
// frame's size or the theme changes, and shown as a border image reaching beyond the
// frame: that paints outside it without making anything scroll.
export function GlowFrame({ className, off = false, dragging = false, children }: Props) {
  const frame = useRef<HTMLDivElement>(null);
  const glow = useRef<HTMLSpanElement>(null);
  const software = paintsInSoftware();

  useLayoutEffect(() => {
    const f = frame.current;
    if (!f) return;
    const edges = [...f.querySelectorAll<HTMLElement>(":scope > .glow-edge")];
    const halo = glow.current;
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
      if (halo) showGlow(halo, w, h, parseFloat(getComputedStyle(f).borderTopLeftRadius) || 0);
    };
    place();
    const resized = new ResizeObserver(place);
    resized.observe(f);
    // A theme is a class on the body: its colours are redrawn into the glow.
    const themed = new MutationObserver(place);
    themed.observe(document.body, { attributes: true, attributeFilter: ["class"] });
    const stop = off ? () => {} : turnEdges(edges);  // an off frame stands still, grey
    return () => {
      resized.disconnect();
      themed.disconnect();
      stop();
      if (halo) showGlow(halo, 0, 0, 0);
    };
  }, [off]);

  const mode = software ? "stepped" : "smooth";
  return (
    <div ref={frame} className={`glow-frame ${mode} ${className} ${off ? "off" : ""} ${dragging ? "dragging" : ""}`}>
      {!off && <span ref={glow} className="glow-halo" aria-hidden="true" />}
      {!off &&
        EDGES.map((e) => (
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

// The frame's shape filled with its gradient, blurred, on a canvas that reaches
// GLOW_REACH beyond the frame: a soft alpha from the shadow of the shape drawn outside
// the canvas, then the gradient laid into that alpha.
function drawGlow(w: number, h: number, radius: number): HTMLCanvasElement | null {
  const c = document.createElement("canvas");
  const g = c.getContext("2d");
  if (!g || w === 0 || h === 0) return null;
  const dpr = window.devicePixelRatio || 1;
  const cw = w + 2 * GLOW_REACH;
  const ch = h + 2 * GLOW_REACH;
  c.width = Math.round(cw * dpr);
  c.height = Math.round(ch * dpr);
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  const away = cw + 2 * GLOW_REACH;
  g.save();
  // A canvas shadow's blur is twice the standard deviation; CSS's blur is the deviation.
  // Neither the blur nor the offset of a shadow follows the transform.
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
  return c;
}

// Shows the glow of a w x h frame with corners of that radius on the halo (nothing for
// 0 x 0). The image is encoded
// off the page's way; a newer size or theme wins over one still being encoded.
const shown = new WeakMap<HTMLElement, { url: string | null; wanted: number }>();
function showGlow(halo: HTMLElement, w: number, h: number, radius: number) {
  const state = shown.get(halo) ?? { url: null, wanted: 0 };
  shown.set(halo, state);
  const wanted = ++state.wanted;
  const put = (url: string | null) => {
    if (state.url) URL.revokeObjectURL(state.url);
    state.url = url;
    halo.style.borderImage = url ? `url(${url}) 0 fill / 0 / ${GLOW_REACH}px stretch` : "";
  };
  const c = drawGlow(w, h, radius);
  if (!c) return put(null);
  c.toBlob((blob) => {
    if (wanted !== state.wanted) return;
    put(blob ? URL.createObjectURL(blob) : null);
  });
}
