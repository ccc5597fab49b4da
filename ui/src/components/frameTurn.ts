// The one clock that turns every glowing frame (GlowFrame), so that a window at rest
// costs next to nothing.
//
// The frames turn only while the page is shown and its window has the focus, and never
// when the user asks for reduced motion. Where the web view paints on the GPU, a CSS
// animation turns the frames' pre-drawn layers and the compositor moves them without
// repainting. Where it paints in software, every turn is a repaint (and a turned layer
// costs more to paint than a gradient drawn at an angle): there the clock steps the
// angle (--turn) of the frames' edges a few times a second, and not at all while a
// dialog's backdrop covers the page.

const TURN_MS = 12000;
const SOFTWARE_STEPS_PER_SECOND = 3;

interface ViewFacts {
  softwarePainting?: boolean;
}
declare global {
  interface Window {
    __KESTRALUNE_VIEW__?: ViewFacts;
  }
}

export const paintsInSoftware = () => window.__KESTRALUNE_VIEW__?.softwarePainting === true;

const turning = new Set<HTMLElement[]>();
let timer = 0;
let listening = false;
let reducedMotionQuery: MediaQueryList | undefined;
const reducedMotion = () => (reducedMotionQuery ??= window.matchMedia?.("(prefers-reduced-motion: reduce)"));

// Whether the frames may move at all now.
function mayTurn(): boolean {
  return document.visibilityState === "visible" && document.hasFocus() && !reducedMotion()?.matches;
}

function angleNow(): number {
  return ((performance.now() % TURN_MS) / TURN_MS) * 360;
}

function step() {
  // Under a dialog's blurred backdrop a turn would repaint the whole backdrop.
  if (document.querySelector(".modal-backdrop")) return;
  const turn = `${angleNow().toFixed(1)}deg`;
  for (const edges of turning) for (const e of edges) e.style.setProperty("--turn", turn);
}

function update() {
  const still = !mayTurn();
  document.documentElement.classList.toggle("frames-still", still);
  const run = paintsInSoftware() && !still && turning.size > 0;
  if (run && !timer) {
    step();
    timer = window.setInterval(step, 1000 / SOFTWARE_STEPS_PER_SECOND);
  } else if (!run && timer) {
    window.clearInterval(timer);
    timer = 0;
  }
}

function listen() {
  if (listening) return;
  listening = true;
  document.addEventListener("visibilitychange", update);
  window.addEventListener("focus", update);
  window.addEventListener("blur", update);
  reducedMotion()?.addEventListener?.("change", update);
}

// Turns the edges of one frame (in software, by the clock); the returned function stops
// them.
export function turnEdges(edges: HTMLElement[]): () => void {
  listen();
  turning.add(edges);
  update();
  return () => {
    turning.delete(edges);
    update();
  };
}
