import { useEffect, useMemo, useState } from "react";
import type { DuplicateGroup } from "../../api/types";
import { formatMB } from "../../logic/format";
import { searchGroups, sortGroups, SORT_KEYS, type SortKey } from "../../logic/groups";
import { selectedBytes } from "../../logic/members";
import { SELECTION_RULES, type SelectionRule } from "../../logic/selection";
import { GroupList } from "./GroupList";

interface Props {
  groups: DuplicateGroup[];
  toggleSelection: (groupIndex: number, fileIndex: number) => void;
  onResetSession: () => void;
  onViewLedger: () => void;
  // The scan reported at least one file.
  hasLedgerData: boolean;
  onApplyRule: (rule: SelectionRule, prefix: string) => void;
  // Scanned files per folder; a new scan-file list re-runs the rule.
  folderCounts: Map<string, number>;
  protectAlbumIntegrity: boolean;
  themeKey: string;
}

export function ResultsView({ groups, toggleSelection, onResetSession, onViewLedger, hasLedgerData, onApplyRule, folderCounts, protectAlbumIntegrity, themeKey }: Props) {
  const [rule, setRule] = useState<SelectionRule>("keepFirst");
  const [prefix, setPrefix] = useState("");
  const [search, setSearch] = useState("");
  const [sortKey, setSortKey] = useState<SortKey>("");

  // The rule runs when the view appears and whenever its inputs change; ticks made by
  // hand stay until then.
  useEffect(() => onApplyRule(rule, prefix), [onApplyRule, rule, prefix, protectAlbumIntegrity, folderCounts]);

  const shown = useMemo(() => sortGroups(searchGroups(groups, search), sortKey), [groups, search, sortKey]);
  const totals = useMemo(() => {
    let files = 0;
    let bytes = 0;
    for (const g of groups) {
      files += g.files.length;
      bytes += selectedBytes(g.files);
    }
    return { files, bytes };
  }, [groups]);

  return (
    <section id="tutorial-results-list" className="results fade-in">
      <header className="results-head">
        <div>
          <h2>SCAN RESULTS DETECTED</h2>
          <div id="results-summary" className="results-summary">
            FOUND {totals.files} FILES | {groups.length} GROUPS | RECOVERY POTENTIAL: {formatMB(totals.bytes)}
          </div>
        </div>
        <div className="results-buttons">
          {hasLedgerData && <button className="btn" id="view-ledger" onClick={onViewLedger}>VIEW SYSTEM LOG LEDGER</button>}
          <button className="btn" id="reset-workspace" onClick={onResetSession}>RESET WORKSPACE</button>
          <button className="btn primary" id="tutorial-action-buttons" disabled title="QUARANTINE SELECTED DUPLICATES">
            QUARANTINE SELECTED DUPLICATES
          </button>
        </div>
      </header>
      <div className="results-controls">
        <input
          id="results-search"
          type="search"
          placeholder="SEARCH DUPLICATES..."
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <select id="results-sort" value={sortKey} onChange={(e) => setSortKey(e.target.value as SortKey)}>
          {SORT_KEYS.map(([v, label]) => (
            <option key={v} value={v}>{label}</option>
          ))}
        </select>
        <select id="results-rule" value={rule} onChange={(e) => setRule(e.target.value as SelectionRule)}>
          {SELECTION_RULES.map(([v, label]) => (
            <option key={v} value={v}>{label}</option>
          ))}
        </select>
        {rule === "preferPrefix" && (
          <input
            id="results-prefix"
            type="text"
            placeholder={"e.g. C:\\Music\\MainLibrary\\"}
            value={prefix}
            onChange={(e) => setPrefix(e.target.value)}
          />
        )}
      </div>
      {shown.length === 0 ? (
        <p className="results-empty">No duplicate groups match your active search filter.</p>
      ) : (
        <GroupList
          entries={shown}
          toggleSelection={toggleSelection}
          protectAlbumIntegrity={protectAlbumIntegrity}
          folderCounts={folderCounts}
          themeKey={themeKey}
        />
      )}
    </section>
  );
}
