import { useLayoutEffect, useRef, useState } from "react";
import { placeTip, type Box, type TipPlace } from "../logic/tutorial";

interface Props {
  step: number;
  total: number;
  message: string;
  targetId: string;
  onNext: () => void;
  onSkip: () => void;
}

const TIP_WIDTH = 280;
// What the tip must not cover when it can help it: the controls and the scan's stage bars.
const CONTROLS = 'button, input, select, textarea, a[href], [role="button"], .stages';

const boxOf = (e: Element): Box => {
  const r = e.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
};

// A tip beside the element with the step's id, or placed where it covers no control when
// that element is missing.
export function TutorialTip({ step, total, message, targetId, onNext, onSkip }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<TipPlace | null>(null);

  useLayoutEffect(() => {
    // The target may appear or go while the step shows (a scan ends, a tab changes): it
    // is looked up again whenever the page changes, and only it carries the outline.
    let outlined: { el: HTMLElement; outline: string; offset: string } | null = null;
    const mark = (el: HTMLElement | null) => {
      if (outlined?.el === el) return;
      if (outlined) [outlined.el.style.outline, outlined.el.style.outlineOffset] = [outlined.outline, outlined.offset];
      outlined = el && { el, outline: el.style.outline, offset: el.style.outlineOffset };
      if (el) {
        el.style.outline = "2px solid #378ADD";
        el.style.outlineOffset = "4px";
      }
    };
    const update = () => {
      const tip = box.current;
      const target = document.getElementById(targetId);
      mark(target);
      const controls: Box[] = [];
      for (const e of document.querySelectorAll(CONTROLS)) {
        if (tip?.contains(e) || e === target) continue;
        const b = boxOf(e);
        if (b.width > 0 && b.height > 0) controls.push(b);
      }
      const content = document.getElementById("tab-content")?.firstElementChild;
      const next = placeTip(
        target ? boxOf(target) : null,
        { width: TIP_WIDTH, height: tip?.getBoundingClientRect().height ?? 0 },
        { width: window.innerWidth, height: window.innerHeight },
        controls,
        content ? boxOf(content) : null,
      );
      setPlace((p) => (p && p.side === next.side && p.left === next.left && p.top === next.top && p.arrow === next.arrow ? p : next));
    };
    let frame = 0;
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(() => ((frame = 0), update()));
    };
    update();
    const changes = new MutationObserver((records) => {
      if (records.some((r) => !box.current?.contains(r.target))) soon();
    });
    changes.observe(document.body, { childList: true, subtree: true });
    window.addEventListener("resize", update);
    window.addEventListener("scroll", update, true);
    return () => {
      cancelAnimationFrame(frame);
      changes.disconnect();
      window.removeEventListener("resize", update);
      window.removeEventListener("scroll", update, true);
      mark(null);
    };
  }, [targetId, step]);

  const pointed = place !== null && place.side !== "free" && place.side !== "inside";
  return (
    <div
      ref={box}
      id="tutorial-tip"
      className={`tutorial-tip ${place?.side === "free" ? "free" : "anchored"}`}
      data-side={place?.side}
      style={{ left: place?.left ?? 0, top: place?.top ?? 0, visibility: place ? "visible" : "hidden" }}
    >
      <div className="tutorial-message">{message}</div>
      <div className="tutorial-footer">
        <span className="tutorial-count">
          {step} / {total}
        </span>
        <button className="tutorial-skip" onClick={onSkip}>Skip</button>
        <button className="tutorial-next" onClick={onNext}>{step === total ? "Done" : "Next →"}</button>
      </div>
      {place && pointed && (
        <div className="tutorial-arrow" style={place.side === "left" || place.side === "right" ? { top: place.arrow - 6 } : { left: place.arrow - 6 }} />
      )}
    </div>
  );
}
