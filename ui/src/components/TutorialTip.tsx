import { useLayoutEffect, useRef, useState } from "react";

interface Props {
  step: number;
  total: number;
  message: string;
  targetId: string;
  onNext: () => void;
  onSkip: () => void;
}

const TIP_WIDTH = 280;
const GAP = 12 + 8;

interface Placement {
  left: number;
  top: number;
  centred: boolean;
  arrowLeft: number;
}

// A tip anchored above the element with the step's id, or centred when it is missing.
export function TutorialTip({ step, total, message, targetId, onNext, onSkip }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<Placement | null>(null);

  useLayoutEffect(() => {
    const target = document.getElementById(targetId);
    const formerOutline = target ? [target.style.outline, target.style.outlineOffset] : null;
    if (target) {
      target.style.outline = "2px solid #378ADD";
      target.style.outlineOffset = "4px";
    }
    const update = () => {
      const h = box.current?.getBoundingClientRect().height ?? 0;
      if (!target || !target.isConnected) {
        setPlace({ left: (window.innerWidth - TIP_WIDTH) / 2, top: (window.innerHeight - h) / 2, centred: true, arrowLeft: 0 });
        return;
      }
      const r = target.getBoundingClientRect();
      const centre = r.left + r.width / 2;
      const left = Math.min(Math.max(8, centre - TIP_WIDTH / 2), window.innerWidth - TIP_WIDTH - 8);
      setPlace({ left, top: r.top - GAP - h, centred: false, arrowLeft: centre - left });
    };
    update();
    window.addEventListener("resize", update);
    window.addEventListener("scroll", update, true);
    return () => {
      window.removeEventListener("resize", update);
      window.removeEventListener("scroll", update, true);
      if (target && formerOutline) [target.style.outline, target.style.outlineOffset] = formerOutline;
    };
  }, [targetId, step]);

  return (
    <div
      ref={box}
      id="tutorial-tip"
      className={`tutorial-tip ${place?.centred ? "centred" : "anchored"}`}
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
      {place && !place.centred && <div className="tutorial-arrow" style={{ left: place.arrowLeft - 6 }} />}
    </div>
  );
}
