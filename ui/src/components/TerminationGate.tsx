import type { ScanProgress } from "../api/types";
import { Modal } from "./Modal";

interface Props {
  progress: ScanProgress | null;
  onStay: () => void;
  onConfirmExit: () => void;
}

// Asks before the window closes while a scan runs.
export function TerminationGate({ progress, onStay, onConfirmExit }: Props) {
  return (
    <Modal id="termination-gate" className="gate">
      <div className="modal-kicker">Active Scan in Progress</div>
      <h2>Graceful Termination Gate</h2>
      <p>
        An indexing and fingerprinting operation is currently active. Closing Kestralune now will safely halt
        background threads, write all cached items processed up to this microsecond to the SQLite database, and
        auto-generate the partial duplicate findings report on your Desktop.
      </p>
      <dl className="gate-facts">
        <dt>Current Scan Phase:</dt>
        <dd id="gate-phase">{progress?.phase ?? "Running"}</dd>
        <dt>Processed:</dt>
        <dd id="gate-processed">
          {progress?.filesProcessed ?? 0} / {progress?.totalFiles ?? 0} files
        </dd>
      </dl>
      <div className="modal-buttons">
        <button className="btn" onClick={onStay}>Cancel / Stay</button>
        <button className="btn danger" onClick={onConfirmExit}>Confirm Exit / Save Cache</button>
      </div>
    </Modal>
  );
}
