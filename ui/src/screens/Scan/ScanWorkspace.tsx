import { useCallback } from "react";
import { Notice } from "../../components/Notice";
import type { ScanSession } from "../../hooks/useScanSession";
import { isPreparingResults } from "../../logic/progress";
import { ResultsView } from "../Results/ResultsView";
import { ScanLauncher } from "./ScanLauncher";
import { ScanSettingsPanel } from "./ScanSettingsPanel";
import { ScanStatusPanel } from "./ScanStatusPanel";

interface Props {
  session: ScanSession;
  onBrowseFolders: () => void;
  cacheRebuiltNotice: boolean;
  onDismissCacheNotice: () => void;
  statusHidden: boolean;
  onStatusHidden: (hidden: boolean) => void;
  protectAlbumIntegrity: boolean;
  onProtectAlbumIntegrity: (on: boolean) => void;
  themeKey: string;
  onDeleteSelected: () => void;
  onResetSession: () => void;
  onPlayFile: (path: string, title: string, artist: string) => void;
  activePlayingPath: string;
}

// The scan tab: launcher and settings, the status of the running or last scan, results.
export function ScanWorkspace(p: Props) {
  const s = p.session;
  const hasGroups = s.groups.length > 0;
  // A scan that ended without groups keeps its panel, with the core's end message, until
  // the next scan or a reset: a clean library must not look like a scan that vanished.
  const endedEmpty =
    !s.isScanning && !hasGroups && s.scanError === null && (s.progress?.phase === "Completed" || s.progress?.phase === "Cancelled");
  const onApplyRule = useCallback(
    (rule: string, prefix: string) => s.applyRule(rule, prefix, p.protectAlbumIntegrity),
    [s.applyRule, p.protectAlbumIntegrity],
  );
  return (
    <div className="scan-workspace">
      {p.cacheRebuiltNotice && (
        <Notice id="cache-rebuilt-notice" tone="info" onDismiss={p.onDismissCacheNotice}>
          Database Engine Upgraded: Acoustic fingerprint cache rebuilt successfully.
        </Notice>
      )}
      {s.scanError !== null && !s.isScanning && (
        <Notice id="scan-error" tone="error" onDismiss={s.clearScanError}>
          <strong>SCAN RUN ABORTED</strong> <span className="scan-error-text">{s.scanError}</span>
        </Notice>
      )}
      {(s.isScanning || hasGroups || endedEmpty) && s.progress && (
        <section className={`status-area ${p.statusHidden && !s.isScanning ? "folded" : ""}`}>
          <div className="status-area-head">
            <h2>Scan Status</h2>
            {s.isScanning && (
              <div className="status-area-buttons">
                {!isPreparingResults(s.progress, s.isScanning) && (
                  <button className="btn small" onClick={s.togglePause}>{s.isPaused ? "Resume" : "Pause"}</button>
                )}
                <button className="btn small danger" onClick={s.handleCancelScan}>Cancel</button>
              </div>
            )}
            {endedEmpty && (
              <button className="btn small" id="status-reset" onClick={p.onResetSession}>RESET WORKSPACE</button>
            )}
          </div>
          <ScanStatusPanel
            progress={s.progress}
            scanMode={s.scanMode}
            isScanning={s.isScanning}
            isPaused={s.isPaused}
            cancelTooLate={s.cancelTooLate}
            elapsedSeconds={s.elapsedSeconds}
            onTogglePause={s.togglePause}
            onTerminate={s.handleCancelScan}
          />
        </section>
      )}
      {!s.isScanning && !hasGroups && (
        <div className={`launcher-row ${s.directories.length === 0 ? "alone" : ""}`}>
          <ScanLauncher
            directories={s.directories}
            onBrowse={p.onBrowseFolders}
            onAdd={s.addDirectories}
            onRemove={s.removeDirectory}
            onLaunch={s.handleStartScan}
          />
          {s.directories.length > 0 && (
            <ScanSettingsPanel
              settings={s.settings}
              onChange={s.handleSettingsChange}
              scanMode={s.scanMode}
              onScanMode={s.setScanMode}
              protectAlbumIntegrity={p.protectAlbumIntegrity}
              onProtectAlbumIntegrity={p.onProtectAlbumIntegrity}
              disabled={s.isScanning}
            />
          )}
        </div>
      )}
      {!s.isScanning && hasGroups && (
        <div className="fold-toggle">
          <button
            id="status-fold"
            title={p.statusHidden ? "Show Scan Status" : "Hide Scan Status"}
            onClick={() => p.onStatusHidden(!p.statusHidden)}
          >
            {p.statusHidden ? "▼" : "▲"}
          </button>
        </div>
      )}
      {hasGroups && (
        <ResultsView
          groups={s.groups}
          toggleSelection={s.toggleSelection}
          onResetSession={p.onResetSession}
          onViewLedger={() => s.setShowLedger(true)}
          hasLedgerData={s.scannedFiles.length > 0}
          onApplyRule={onApplyRule}
          folderCounts={s.folderCounts}
          protectAlbumIntegrity={p.protectAlbumIntegrity}
          themeKey={p.themeKey}
          onDeleteSelected={p.onDeleteSelected}
          onPlayFile={p.onPlayFile}
          activePlayingPath={p.activePlayingPath}
        />
      )}
    </div>
  );
}
