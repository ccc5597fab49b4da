import { useEffect, useReducer, useRef } from "react";
import "./UpdateModal.css";
import { processControl, updater } from "../api/shell";
import type { UpdateInfo } from "../bridge";
import { errorText, formatBytes } from "../logic/format";
import {
  DEMO_NOTES, DEMO_PACKAGE_BYTES, DEMO_SUCCESS_DELAY_MS, DEMO_TICK_MS, DEMO_VERSIONS, demoStep, INITIAL_PROGRESS, noteLines,
  RELAUNCH_DELAY_MS, updateProgress, type UpdateAction, type UpdateProgress,
} from "../logic/update";
import { Modal } from "./Modal";

interface Props {
  update: UpdateInfo | null;
  isDemo: boolean;
  onClose: () => void;
}

type Action = UpdateAction | { type: "set"; state: UpdateProgress };
const reducer = (s: UpdateProgress, a: Action) => (a.type === "set" ? a.state : updateProgress(s, a));

// Offers an update, downloads and installs it with its progress, and restarts into it;
// in demonstration mode it only pretends.
export function UpdateModal({ update, isDemo, onClose }: Props) {
  const [s, dispatch] = useReducer(reducer, INITIAL_PROGRESS);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => () => timers.current.forEach((t) => clearTimeout(t)), []);
  const later = (fn: () => void, ms: number) => timers.current.push(setTimeout(fn, ms));

  const demo = isDemo;
  const current = update ? update.currentVersion : DEMO_VERSIONS.current;
  const offered = update ? update.version : DEMO_VERSIONS.offered;
  const notes = noteLines(update ? update.body : DEMO_NOTES);

  const deployReal = async () => {
    dispatch({ type: "start" });
    try {
      await updater.downloadAndInstall((event) => dispatch({ type: "download", event }));
    } catch (e) {
      console.error("Update download & installation error:", e);
      dispatch({ type: "failed", error: errorText(e) });
      return;
    }
    dispatch({ type: "installed" });
    later(() => {
      processControl.relaunch().catch((e) => {
        console.error("Failed to relaunch application automatically:", e);
        dispatch({ type: "relaunchFailed" });
      });
    }, RELAUNCH_DELAY_MS);
  };

  const deployDemo = () => {
    let state: UpdateProgress = { ...INITIAL_PROGRESS, installing: true, expected: DEMO_PACKAGE_BYTES };
    let t = 0;
    dispatch({ type: "set", state });
    const tick = () => {
      const step = demoStep(state, t, Math.random());
      state = step.state;
      t = step.t;
      dispatch({ type: "set", state });
      if (step.done) later(() => dispatch({ type: "set", state: { ...state, finished: true } }), DEMO_SUCCESS_DELAY_MS);
      else later(tick, DEMO_TICK_MS);
    };
    later(tick, DEMO_TICK_MS);
  };

  const running = s.installing || s.finished;
  return (
    <Modal id="update-modal" className="update-modal">
      <h2>{s.finished ? "System Upgrade Complete" : "Critical Software Update"}</h2>
      <p className="modal-subtitle">{s.finished ? "Deployment successful" : "A new core build is ready for deployment"}</p>
      <div className="update-versions">
        <div>
          <span className="update-version-label">Installed</span>
          <span id="update-installed" className="update-version">v{current}</span>
        </div>
        <span className="update-arrow" aria-hidden>→</span>
        <div>
          <span className="update-version-label">Available</span>
          <span id="update-available" className="update-version offered">v{offered}</span>
        </div>
      </div>
      {s.error !== null && (
        <div id="update-error" className="update-error" role="alert">
          <span aria-hidden>⚠</span> {s.error}
        </div>
      )}
      {!running ? (
        <>
          <div className="update-notes">
            <div className="update-notes-head">RELEASE_MANIFEST_LOG</div>
            {notes.map((l, i) => (
              <div key={i} className="update-note">{l.bullet ? <>• {l.text}</> : l.text}</div>
            ))}
          </div>
          <div className="modal-buttons">
            <button className="btn" onClick={onClose}>Postpone</button>
            <button id="deploy-upgrade" className="btn primary" onClick={demo ? deployDemo : deployReal}>Deploy Upgrade</button>
          </div>
        </>
      ) : (
        <div className="update-progress">
          <div className="update-progress-line">
            <span id="update-message">{s.message}</span>
            <span id="update-percent" className="update-percent">{s.percent}%</span>
          </div>
          <div className="stage-track running">
            <div className="stage-fill" style={{ width: `${s.percent}%` }} />
          </div>
          {s.expected > 0 && (
            <div id="update-sizes" className="update-sizes">
              {formatBytes(s.received)} / {formatBytes(s.expected)} COMPRESSED
            </div>
          )}
          {demo && s.finished && (
            <>
              <p className="update-simulated">✔ SIMULATION SUCCESSFUL. PRESS CLOSE TO RETURN TO WORKSPACE.</p>
              <div className="modal-buttons">
                <button className="btn primary" onClick={onClose}>Close Simulation</button>
              </div>
            </>
          )}
          {!demo && s.finished && s.error !== null && (
            <div className="modal-buttons">
              <button id="update-close" className="btn" onClick={onClose}>Close</button>
            </div>
          )}
        </div>
      )}
    </Modal>
  );
}
