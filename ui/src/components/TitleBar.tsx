import { appWindow } from "../api/shell";
import type { ScanProgress } from "../api/types";
import { formatClock, shortenPath } from "../logic/format";
import { titleChipLabel } from "../logic/progress";

interface Props {
  version: string;
  isScanning: boolean;
  progress: ScanProgress | null;
  overallPercent: number;
  elapsedSeconds: number;
  showVault: boolean;
  quarantineDir: string;
  onChangeVault: () => void;
  onClose: () => void;
}

// The window's own title bar: the whole bar drags the window; the buttons control it.
export function TitleBar(p: Props) {
  return (
    <header
      className="titlebar"
      data-drag-region
      onMouseDown={(e) => {
        if (e.button === 0 && e.target === e.currentTarget) appWindow.startDragging().catch(() => {});
      }}
    >
      <div className="titlebar-name">
        <span>Kestralune Desktop</span>
        <span className="titlebar-version">V{p.version}</span>
      </div>
      {p.isScanning && (
        <div className="titlebar-chip" id="titlebar-scan-status">
          {titleChipLabel(p.progress?.phase)}
          {p.overallPercent}%) [{formatClock(p.elapsedSeconds)}]
        </div>
      )}
      {!p.isScanning && p.showVault && (
        <div className="titlebar-vault">
          <span className="titlebar-vault-label">Vault:</span>
          <span className="titlebar-vault-path" title={p.quarantineDir || "Not Configured"}>
            {p.quarantineDir ? shortenPath(p.quarantineDir) : "No vault path configured"}
          </span>
          <button className="titlebar-vault-change" title="Change Vault Folder" onClick={p.onChangeVault}>
            📁
          </button>
        </div>
      )}
      <div className="titlebar-buttons">
        <button aria-label="Minimize" onClick={() => appWindow.minimize().catch(console.error)}>&#8211;</button>
        <button aria-label="Maximize" onClick={() => appWindow.toggleMaximize().catch(console.error)}>&#9633;</button>
        <button aria-label="Close" className="close" onClick={p.onClose}>&#10005;</button>
      </div>
    </header>
  );
}
