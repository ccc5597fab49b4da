import { useState } from "react";
import { Modal } from "./Modal";

// The warning before a quarantine. Its box counts only when the user goes on: a ticked
// box and Cancel leave the preference as it was.
export function QuarantineWarningModal({ onCancel, onProceed }: { onCancel: () => void; onProceed: (dontShowAgain: boolean) => void }) {
  const [dontShow, setDontShow] = useState(false);
  return (
    <Modal id="quarantine-warning" className="quarantine-warning">
      <h2>Safety Quarantine Alert</h2>
      <p className="modal-subtitle">Please review these important details before proceeding:</p>
      <ol className="warning-points">
        <li>
          <strong>1. Audio-Based Matching:</strong> Kestralune compares files based on the actual audio content itself,
          ignoring metadata tags and folder paths. Relocating these files could alter or disrupt full album directory structures.
        </li>
        <li>
          <strong>2. Instrumental Tracks:</strong> The engine cannot differentiate between regular and instrumental versions
          of the same song. If you wish to preserve both, please move instrumental files to a secure, non-scanned folder
          before running quarantine.
        </li>
      </ol>
      <p className="warning-advice">We strongly recommend manually verifying matches using the audio player before continuing.</p>
      <label className="checkbox-line">
        <input id="quarantine-warning-hide" type="checkbox" checked={dontShow} onChange={(e) => setDontShow(e.target.checked)} />
        Do not show this warning again
      </label>
      <div className="modal-buttons">
        <button className="btn" id="quarantine-warning-cancel" onClick={onCancel}>Cancel</button>
        <button className="btn primary" id="quarantine-warning-proceed" onClick={() => onProceed(dontShow)}>Proceed</button>
      </div>
    </Modal>
  );
}
