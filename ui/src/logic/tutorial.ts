// Where the tutorial's tip goes: beside its target, never over the controls the user is
// about to use when there is room elsewhere.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

// The side of the target the tip sits on; "free" when the tip has no target to point at.
export type TipSide = "right" | "left" | "below" | "above" | "inside" | "free";

export interface TipPlace {
  left: number;
  top: number;
  side: TipSide;
  // Where the arrow meets the tip's edge that faces the target, from that edge's start.
  arrow: number;
}

export const TIP_GAP = 12 + 8; // between the tip and its target
const MARGIN = 8; // from the window's edges

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, Math.max(lo, hi)));

function overlap(a: Box, b: Box): number {
  const w = Math.min(a.left + a.width, b.left + b.width) - Math.max(a.left, b.left);
  const h = Math.min(a.top + a.height, b.top + b.height) - Math.max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

const fits = (b: Box, view: { width: number; height: number }) =>
  b.left >= MARGIN - 0.5 && b.top >= MARGIN - 0.5 && b.left + b.width <= view.width - MARGIN + 0.5 && b.top + b.height <= view.height - MARGIN + 0.5;

// Candidates in order of preference; the first that fits the window and covers no control
// wins, else the one that covers the least. With a target: its four sides, then (for a
// target as large as the window) the lower right corner of its visible part. Without
// one: below `content` (where what the step speaks of will appear), the window's lower
// right corner, its centre.
export function placeTip(
  target: Box | null,
  tip: { width: number; height: number },
  view: { width: number; height: number },
  controls: Box[],
  content: Box | null = null,
): TipPlace {
  const { width: w, height: h } = tip;
  const candidates: TipPlace[] = [];
  if (target) {
    const cx = target.left + target.width / 2;
    const cy = target.top + target.height / 2;
    const beside = clamp(cy - h / 2, MARGIN, view.height - h - MARGIN);
    const across = clamp(cx - w / 2, MARGIN, view.width - w - MARGIN);
    candidates.push(
      { side: "right", left: target.left + target.width + TIP_GAP, top: beside, arrow: cy - beside },
      { side: "left", left: target.left - TIP_GAP - w, top: beside, arrow: cy - beside },
      { side: "below", left: across, top: target.top + target.height + TIP_GAP, arrow: cx - across },
      { side: "above", left: across, top: target.top - TIP_GAP - h, arrow: cx - across },
    );
    // On a target that leaves no room around it (a list as tall as the window), in the
    // lower right corner of what shows of it, when the tip fits there.
    const left = Math.max(target.left, 0);
    const top = Math.max(target.top, 0);
    const right = Math.min(target.left + target.width, view.width) - MARGIN;
    const bottom = Math.min(target.top + target.height, view.height) - MARGIN;
    if (right - left >= w + 2 * MARGIN && bottom - top >= h + 2 * MARGIN)
      candidates.push({ side: "inside", left: right - w - MARGIN, top: bottom - h - MARGIN, arrow: 0 });
  } else {
    if (content) {
      const left = clamp(content.left + content.width / 2 - w / 2, MARGIN, view.width - w - MARGIN);
      candidates.push({ side: "free", left, top: content.top + content.height + TIP_GAP, arrow: 0 });
    }
    candidates.push({ side: "free", left: view.width - w - 2 * MARGIN, top: view.height - h - 2 * MARGIN, arrow: 0 });
  }
  // Centred in the window: for a missing target the last choice, for a present one only
  // when the tip fits nowhere beside it.
  const centre: TipPlace = { side: "free", left: (view.width - w) / 2, top: (view.height - h) / 2, arrow: 0 };
  if (!target) candidates.push(centre);

  let best: TipPlace | null = null;
  let bestCover = Infinity;
  for (const c of candidates) {
    const box = { left: c.left, top: c.top, width: w, height: h };
    if (!fits(box, view)) continue;
    const cover = controls.reduce((sum, k) => sum + overlap(box, k), 0);
    if (cover === 0) return c;
    if (cover < bestCover) {
      best = c;
      bestCover = cover;
    }
  }
  return best ?? centre;
}
