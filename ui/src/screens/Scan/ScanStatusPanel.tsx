import { useEffect, useState } from "react";
import { onLedgerTick } from "../../api/events";
import type { LedgerTick, ScanProgress } from "../../api/types";
import { formatHms, lastComponent } from "../../logic/format";
import {
  CANCEL_TOO_LATE, PREPARING_LABEL, countLine, isPreparingResults, overallScanPercent, phaseLabel, prependTicks,
  remainingTimeText, stagePercents, type ScanMode,
} from "../../logic/progress";
import { useFrameBatch } from "../../hooks/useFrameBatch";

interface Props {
  progress: ScanProgress;
  scanMode: ScanMode;
  isScanning: boolean;
  isPaused: boolean;
  // Terminate was pressed while the results were being prepared.
  cancelTooLate: boolean;
  elapsedSeconds: number;
  onTogglePause: () => void;
  onTerminate: () => void;
}

function StageBar({ id, label, percent, running }: { id: string; label: string; percent: number; running: boolean }) {
  const state = running ? "running" : percent >= 100 ? "done" : percent > 0 ? "partial" : "idle";
  return (
    <div className="stage" id={id}>
      <div className="stage-head">
        <span>{label}</span>
        <span className="stage-percent">{percent}%</span>
      </div>
      <div className={`stage-track ${state}`}>
        <div className="stage-fill" style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

// The file being worked on, or while the results are prepared the core's whole message
// ("Preparing results: 12 / 42").
function logText(currentFile: string, preparing: boolean): string {
  if (!currentFile) return "ENGINE IDLE";
  return preparing ? currentFile : lastComponent(currentFile);
}

// The newest fingerprinted files; the list lives as long as the panel is on screen.
function useLedger(): LedgerTick[] {
  const [ticks, setTicks] = useState<LedgerTick[]>([]);
  const batch = useFrameBatch<LedgerTick>((arrived) => setTicks((list) => prependTicks(list, arrived)));
  useEffect(() => onLedgerTick(batch.push), [batch.push]);
  return ticks;
}

export function ScanStatusPanel(p: Props) {
  const { progress, scanMode, isScanning, isPaused, elapsedSeconds, onTogglePause, onTerminate } = p;
  const ticks = useLedger();
  const [telemetryOpen, setTelemetryOpen] = useState(false);
  const ended = progress.phase === "Completed" || progress.phase === "Cancelled";
  if (!isScanning && !ended) return null;
  const stages = stagePercents(progress, scanMode);
  const overall = overallScanPercent(progress, scanMode);
  const bypassed = scanMode === "quick" ? " (Bypassed)" : "";
  const phase = progress.phase;
  // The scan has ended, and the core fills in the groups' members before it answers:
  // pausing does nothing now, and Terminate only says so.
  const preparing = isPreparingResults(progress, isScanning);
  return (
    <section id="scan-status-panel" className="panel status-panel panel-in">
      <div className="status-top">
        <div>
          <div className="kicker">CORE ENGINE STATE</div>
          <div id="scan-phase-label" className="phase-label">{preparing ? PREPARING_LABEL : phaseLabel(phase)}</div>
        </div>
        <div className="status-times">
          <div>
            <div className="kicker">ELAPSED TIME</div>
            <div id="elapsed-time" className="time-value">{formatHms(elapsedSeconds)}</div>
          </div>
          {isScanning && (
            <div>
              <div className="kicker">ESTIMATED TIME LEFT</div>
              <div id="time-left" className="time-value">{remainingTimeText(progress, elapsedSeconds)}</div>
            </div>
          )}
        </div>
        {isScanning && (
          <div className="status-controls">
            {!preparing && <button className="btn small" onClick={onTogglePause}>{isPaused ? "Resume" : "Pause"}</button>}
            <button className="btn small danger" onClick={onTerminate}>Terminate</button>
          </div>
        )}
      </div>
      <div className="status-count">
        <span id="scan-count-line">{countLine(progress, overall)}</span>
        <span id="scan-overall" className="overall">{overall}%</span>
      </div>
      <div className="stages">
        <StageBar id="stage-indexing" label="1. Indexing" percent={stages.indexing} running={isScanning && phase === "ScanningDirectories"} />
        <StageBar id="stage-hashing" label={`2. Audio Hashing${bypassed}`} percent={stages.hashing} running={isScanning && phase === "Fingerprinting"} />
        <StageBar id="stage-comparing" label={`3. Comparing${bypassed}`} percent={stages.comparing} running={isScanning && phase === "Comparing"} />
      </div>
      {!isScanning && progress.currentFile && (
        <div id="scan-end-message" className="status-log">
          <span>{progress.currentFile}</span>
        </div>
      )}
      {isScanning && (
        <>
          <div className="status-log">
            LOG: <span id="scan-log-file">{logText(progress.currentFile, preparing)}</span>
          </div>
          {preparing && p.cancelTooLate && (
            <div id="scan-cancel-note" className="status-note" role="status">{CANCEL_TOO_LATE}</div>
          )}
          <button className="telemetry-toggle" onClick={() => setTelemetryOpen((v) => !v)}>
            Live Engine Telemetry {telemetryOpen ? "▴" : "▾"}
          </button>
          {telemetryOpen && (
            <div className="ledger">
              <table id="ledger-table">
                <thead>
                  <tr>
                    <th>File Path / Name</th>
                    <th>Format</th>
                    <th>Decode</th>
                    <th>Cache Blob</th>
                  </tr>
                </thead>
                <tbody>
                  {ticks.map((t, i) => (
                    <tr key={ticks.length - i}>
                      <td>{t.filename}</td>
                      <td>{t.ext || "unknown"}</td>
                      <td>{t.ms}ms</td>
                      <td>{(t.size_kb ?? 0).toFixed(2)} KB</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              {ticks.length === 0 && <div className="ledger-empty">[ Waiting for active file indexing stream... ]</div>}
            </div>
          )}
        </>
      )}
    </section>
  );
}
