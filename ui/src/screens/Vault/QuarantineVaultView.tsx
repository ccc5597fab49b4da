import { useCallback, useEffect, useMemo, useState } from "react";
import { dialog } from "../../bridge";
import { openUrl } from "../../api/commands";
import {
  clearQuarantineDatabaseRecords, getQuarantinedFiles, restoreQuarantinedFile, type QuarantinedFileInfo,
} from "../../api/vault";
import { Modal } from "../../components/Modal";
import {
  allShownSelected, filterRecords, parentOf, restoreAll, restoreMessage, restoreTargets, toggleAllShown,
  toggleOne, totalBytes,
} from "../../logic/vault";
import { formatBytes } from "../../logic/format";
import { ExportDialog } from "./ExportDialog";

// The files held in the vault: filter, restore, clean the records of deleted vault
// files, open the vault folder, export. Mounted each time the tab opens.
export function QuarantineVaultView({ quarantineDir }: { quarantineDir: string }) {
  const [records, setRecords] = useState<QuarantinedFileInfo[]>([]);
  const [selected, setSelected] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const [filter, setFilter] = useState("");
  const [restoring, setRestoring] = useState<string | null>(null);
  const [bulk, setBulk] = useState(false);
  const [showClean, setShowClean] = useState(false);
  const [showExport, setShowExport] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const list = await getQuarantinedFiles();
      setRecords(Array.isArray(list) ? list : []);
      setSelected([]);
    } catch (e) {
      console.error("Failed to load quarantined files:", e);
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => void load(), [load]);

  const shown = useMemo(() => filterRecords(records, filter), [records, filter]);
  const size = formatBytes(totalBytes(records));

  const restoreSelected = async () => {
    setBulk(true);
    const { ok, failed } = await restoreAll(restoreTargets(shown, selected), {
      restore: restoreQuarantinedFile, onRestoring: setRestoring, log: console,
    });
    setBulk(false);
    await dialog.message(restoreMessage(ok, failed)).catch((e) => console.error(e));
    await load();
  };

  const clean = async () => {
    try {
      await clearQuarantineDatabaseRecords();
      setShowClean(false);
      await load();
    } catch (e) {
      console.error("Failed to clear database records:", e);
    }
  };

  const openVault = async () => {
    if (quarantineDir) {
      try {
        await openUrl(quarantineDir);
        return;
      } catch (e) {
        console.error("Failed to open saved vault folder:", e);
      }
    }
    if (records.length === 0) return;
    try {
      await openUrl(parentOf(records[0].quarantinedPath));
    } catch (e) {
      console.error("Failed to open vault folder:", e);
    }
  };

  const visibleSelected = restoreTargets(shown, selected).length;
  return (
    <section className="vault fade-in" id="vault-view">
      <header className="vault-head">
        <div>
          <h2>Quarantine Vault</h2>
          <p className="panel-subtitle">Browse and manage files currently held in backup isolation</p>
        </div>
        <div className="vault-buttons">
          <button className="btn" id="vault-export" onClick={() => setShowExport(true)}>Smart Export Folder</button>
          <button className="btn" id="vault-open" disabled={records.length === 0 && !quarantineDir} onClick={openVault}>
            Open Vault Folder
          </button>
          <button className="btn danger" id="vault-clean" disabled={records.length === 0} onClick={() => setShowClean(true)}>
            Clean Database Logs
          </button>
        </div>
      </header>
      <div className="vault-figures">
        <div className="panel vault-figure"><span className="kicker">Quarantined Files</span><strong id="vault-count">{records.length}</strong></div>
        <div className="panel vault-figure"><span className="kicker">Vault Size</span><strong id="vault-size">{size}</strong></div>
        <div className="panel vault-figure"><span className="kicker">Reclaimable Space</span><strong id="vault-reclaim">{size}</strong></div>
      </div>
      <div className="vault-filter">
        <input
          id="vault-filter"
          type="search"
          placeholder="Filter vault files by title, artist, or original directory path..."
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
        {filter && <button className="btn small" id="vault-filter-clear" onClick={() => setFilter("")}>Clear</button>}
      </div>
      <table className="vault-table panel">
        <thead>
          <tr>
            <th>
              <input
                id="vault-select-all"
                type="checkbox"
                aria-label="Select all shown files"
                checked={allShownSelected(shown, selected)}
                disabled={shown.length === 0 || bulk}
                onChange={() => setSelected((s) => toggleAllShown(shown, s))}
              />
            </th>
            <th>FileName / Original Path</th>
            <th>File Size</th>
            <th>Library Status</th>
          </tr>
        </thead>
        <tbody>
          {loading ? (
            <tr><td colSpan={4} className="vault-empty">Loading Quarantine vault files...</td></tr>
          ) : shown.length === 0 ? (
            <tr>
              <td colSpan={4} className="vault-empty" id="vault-empty">
                {records.length === 0 ? "[ Quarantine Vault is Empty ]" : "[ No files matching filter query ]"}
              </td>
            </tr>
          ) : (
            shown.map((r) => (
              <tr key={r.originalPath} className="vault-row">
                <td>
                  <input
                    type="checkbox"
                    aria-label={`Select ${r.fileName}`}
                    checked={selected.includes(r.originalPath)}
                    disabled={bulk}
                    onChange={() => setSelected((s) => toggleOne(s, r.originalPath))}
                  />
                </td>
                <td>
                  <div className="vault-name">{r.fileName}</div>
                  <div className="vault-source" title={r.originalPath}>Source: {r.originalPath}</div>
                </td>
                <td className="vault-size">{formatBytes(r.fileSize)}</td>
                <td className="vault-status">
                  {restoring === r.originalPath ? (
                    <span className="badge">Restoring...</span>
                  ) : r.fileSize > 0 ? (
                    <span className="badge kept">Vaulted Backup</span>
                  ) : (
                    <span className="badge dup" title="Backup file was manually deleted from vault directory in File Explorer">File Missing</span>
                  )}
                </td>
              </tr>
            ))
          )}
        </tbody>
      </table>
      {visibleSelected > 0 && (
        <div className="vault-selection panel" id="vault-selection">
          <span>Checked Entries</span>
          <span id="vault-selected-count">{visibleSelected} Selected</span>
          <button className="btn primary small" id="vault-restore" disabled={bulk} onClick={restoreSelected}>
            {bulk ? "Bulk Restoring..." : "Restore Selected"}
          </button>
        </div>
      )}
      {showClean && (
        <Modal id="clean-dialog" className="clean-dialog">
          <h2>Clean Database Logs</h2>
          <p>
            This will scan your Quarantine folder and remove database logs ONLY for files that you have already
            permanently deleted from disk.
          </p>
          <p><strong>Files that still exist in the Quarantine folder will keep their logs so you can restore or export them.</strong></p>
          <div className="modal-buttons">
            <button className="btn" id="clean-cancel" onClick={() => setShowClean(false)}>Cancel</button>
            <button className="btn danger" id="clean-confirm" onClick={clean}>Clean Logs</button>
          </div>
        </Modal>
      )}
      {showExport && (
        <ExportDialog defaultSource={records.length > 0 ? parentOf(records[0].originalPath) : ""} onClose={() => setShowExport(false)} />
      )}
    </section>
  );
}
