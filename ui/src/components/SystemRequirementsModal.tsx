import { useState } from "react";
import { Modal } from "./Modal";

const ROWS: [string, string, string][] = [
  ["OS", "Debian 12", "Debian 12 or newer"],
  ["Processor", "4 Cores / 8 Threads", "8 Cores / 16 Threads & Above"],
  ["Memory", "16 GB RAM", "32 GB RAM & Above"],
  ["Storage", "Solid State Drive (SSD)", "High-Speed NVMe SSD"],
];

// The notice on the machine this kind of work wants. Nothing checks the machine.
export function SystemRequirementsModal({ onAcknowledge }: { onAcknowledge: (dontShowAgain: boolean) => void }) {
  const [dontShow, setDontShow] = useState(false);
  return (
    <Modal id="sys-requirements" className="requirements">
      <h2>System Compatibility &amp; Requirements</h2>
      <p className="modal-subtitle">
        Optimal configuration guidelines for high-throughput acoustic digital signal processing (DSP)
      </p>
      <div className="compat-notice">
        <strong>COMPATIBILITY NOTICE:</strong>{" "}
        Kestralune performs intensive multithreaded fast Fourier transforms (FFT) and frequency extraction. For Linux
        systems, the application is compatible with **Debian 12 and newer**. Legacy operating systems (Debian 11 and
        older) are not supported.
      </div>
      <div className="req-columns">
        {(["Minimum Requirements", "Optimal Requirements"] as const).map((title, col) => (
          <div key={title} className="req-list">
            <h3>{title}</h3>
            <ul>
              {ROWS.map((r) => (
                <li key={r[0]}>
                  <span className="req-item">{r[0]}</span>
                  <span className="req-value">{r[col + 1]}</span>
                </li>
              ))}
            </ul>
          </div>
        ))}
      </div>
      <p className="req-note">
        Note: While the app will run on systems below the minimum specs, scanning speed may decrease and execution
        latency will scale with catalog sizes.
      </p>
      <label className="checkbox-line">
        <input type="checkbox" checked={dontShow} onChange={(e) => setDontShow(e.target.checked)} />
        Do not show this check again
      </label>
      <div className="modal-buttons">
        <button className="btn primary" onClick={() => onAcknowledge(dontShow)}>Acknowledge &amp; Continue</button>
      </div>
    </Modal>
  );
}
