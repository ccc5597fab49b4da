import { useEffect, useState } from "react";
import { pickFolders } from "../../api/shell";
import { exportDirectory, onExportProgress, type ExportProgress, type StructureMode } from "../../api/vault";
import { Modal } from "../../components/Modal";
import { exportFormError, exportPercent, isExportDone } from "../../logic/vault";

const MODES: [StructureMode, string][] = [
  ["immediate", "📁 Replicate Immediate Folder Only (Music/Album/song.flac → Target/Album/song.flac)"],
  ["full", "🌳 Replicate Full Path Hierarchy (Music/Artist/Album/song.flac → Target/Music/Artist/Album/song.flac)"],
  ["flat", "📄 Folder tree in target root (Album/CD1/song.flac → Target/CD1/song.flac)"],
];

const errorText = (e: unknown) => (typeof e === "string" && e ? e : e instanceof Error && e.message ? e.message : "An error occurred during export.");

// Copies a music folder to another place while the core reports progress. Mounted each
// time it opens, so every opening starts from the default source.
export function ExportDialog({ defaultSource, onClose }: { defaultSource: string; onClose: () => void }) {
  const [source, setSource] = useState(defaultSource);
  const [target, setTarget] = useState("");
  const [mode, setMode] = useState<StructureMode>("immediate");
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<ExportProgress | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => onExportProgress(setProgress), []);

  const browse = async (title: string, set: (p: string) => void, failure: string) => {
    try {
      const [dir] = await pickFolders(title, false);
      if (dir) {
        set(dir);
        setError(null); // what it said was about the form before this pick
      }
    } catch (e) {
      console.error(failure, e);
    }
  };

  const start = async () => {
    const refusal = exportFormError(source, target);
    if (refusal) return setError(refusal);
    setError(null);
    setProgress(null);
    setRunning(true);
    try {
      await exportDirectory(source, target, mode);
      setProgress((p) => {
        const total = p?.totalFiles || 1;
        return { filesCopied: total, totalFiles: total, currentFile: "Export finished successfully!", phase: "complete" };
      });
    } catch (e) {
      console.error("Export failed:", e);
      setError(errorText(e));
      setRunning(false);
    }
  };

  const percent = exportPercent(progress);
  const done = isExportDone(progress);
  return (
    <Modal id="export-dialog" className="export-dialog">
      <header className="export-head">
        <div>
          <h2>Smart Export &amp; Re-inflation</h2>
          <p className="modal-subtitle">Copy complete folders to USB/Phone with original tags restored</p>
        </div>
        {(!running || done) && (
          <button className="btn small" id="export-close" aria-label="Close" onClick={onClose}>✕</button>
        )}
      </header>
      {error && <div className="export-error" id="export-error">⚠️ ERROR: {error}</div>}
      {!running ? (
        <div className="export-form">
          <label className="field-label">Source Library Folder</label>
          <div className="field-row">
            <input id="export-source" type="text" readOnly value={source} placeholder="No folder selected" />
            <button className="btn small" id="export-source-browse"
              onClick={() => browse("Select Source Music Folder", setSource, "Failed to pick source directory:")}>Browse</button>
          </div>
          <label className="field-label">Target Device / Folder</label>
          <div className="field-row">
            <input id="export-target" type="text" readOnly value={target} placeholder="Select USB drive or target folder path" />
            <button className="btn small" id="export-target-browse"
              onClick={() => browse("Select Destination Export Drive or Folder", setTarget, "Failed to pick destination directory:")}>Browse</button>
          </div>
          <label className="field-label">Folder Structure Export Mode</label>
          <div className="export-modes">
            {MODES.map(([value, label]) => (
              <label key={value} className="checkbox-line">
                <input type="radio" name="export-mode" value={value} checked={mode === value} onChange={() => setMode(value)} />
                {label}
              </label>
            ))}
          </div>
          <p className="export-note">
            <strong>How it works:</strong> Kestralune will scan the selected source directory and copy all its folders/files
            to the target directory. If it finds any hardlinks or symlinks that you quarantined, it will automatically pull
            the original uncompressed audio track from your Quarantine vault, copy it to the target device, and restore its
            unique metadata/artwork.
          </p>
          <div className="modal-buttons">
            <button className="btn" id="export-cancel" onClick={onClose}>Cancel</button>
            <button className="btn primary" id="export-start" onClick={start}>Start Export</button>
          </div>
        </div>
      ) : (
        <div className="export-running">
          <div className="export-phase-line">
            <span id="export-phase">Phase: {progress?.phase || "Initializing..."}</span>
            <span id="export-percent">{percent}%</span>
          </div>
          <div className={`stage-track ${done ? "done" : "running"}`}><div className="stage-fill" style={{ width: `${percent}%` }} /></div>
          <div id="export-count">Processed Files: {progress?.filesCopied ?? 0} / {progress?.totalFiles ?? 0}</div>
          <div id="export-current" className="export-current">Active copy: {progress?.currentFile || "Preparing file streams..."}</div>
          {done && (
            <div className="modal-buttons">
              <button className="btn primary" id="export-done" onClick={onClose}>Done</button>
            </div>
          )}
        </div>
      )}
    </Modal>
  );
}
