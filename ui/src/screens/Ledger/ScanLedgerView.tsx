import "./ledger.css";
import { memo, useMemo, useState } from "react";
import type { ScannedFileInfo } from "../../api/types";
import { FixedHeightList } from "../../components/FixedHeightList";
import {
  INITIAL_SORT, LEDGER_COLUMNS, LEDGER_FILTERS, ledgerBitrate, ledgerRows, ledgerRuntime, ledgerSize, ledgerTimestamp,
  ledgerTotals, nextSort, statusBadge, velocityText, type LedgerFilter, type LedgerSort,
} from "../../logic/ledger";

interface Props {
  records: ScannedFileInfo[];
  executionVelocity: number;
  onClose: () => void;
}

// Every row has the height the style sheet gives it, so the list places rows unmeasured.
const ROW_HEIGHT = 34;

const Row = memo(function Row({ r }: { r: ScannedFileInfo }) {
  const badge = statusBadge(r.status);
  return (
    <>
      <span>{ledgerTimestamp(r.lastModified)}</span>
      <span>{r.format}</span>
      <span>{ledgerSize(r.fileSize)}</span>
      <span>{ledgerBitrate(r.bitrate)}</span>
      <span>{ledgerRuntime(r)}</span>
      <span>{badge && <span className={`status-badge ${badge.tone}`}>{badge.label}</span>}</span>
      <span className="ledger-path cut-start" title={r.filePath}><bdi>{r.filePath}</bdi></span>
    </>
  );
});

function Figure({ label, value, unit, tone }: { label: string; value: string | number; unit: string; tone: string }) {
  return (
    <div className={`ledger-figure ${tone}`}>
      <div className="ledger-figure-label">{label}</div>
      <div className="ledger-figure-value">
        {value} <span className="ledger-figure-unit">{unit}</span>
      </div>
    </div>
  );
}

// A full-window overlay over the results: the files the last scan reported.
export function ScanLedgerView({ records, executionVelocity, onClose }: Props) {
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<LedgerFilter>("all");
  const [sort, setSort] = useState<LedgerSort>(INITIAL_SORT);

  const totals = useMemo(() => ledgerTotals(records), [records]);
  const rows = useMemo(() => ledgerRows(records, search, filter, sort), [records, search, filter, sort]);

  return (
    <div id="scan-ledger" className="ledger-overlay fade-in" role="dialog" aria-modal="true">
      <header className="ledger-head">
        <div>
          <h1>SYSTEM LOG LEDGER</h1>
          <p className="ledger-subtitle">Acoustic Constellation Registry &amp; Verification Log</p>
        </div>
        <button id="ledger-back" className="btn" onClick={onClose}>[ BACK TO CLEANING ]</button>
      </header>

      <div className="ledger-figures">
        <Figure label="SCAN VELOCITY" value={velocityText(executionVelocity)} unit="F/MIN" tone="cyan" />
        <Figure label="TOTAL PROCESSED" value={totals.total} unit="FILES" tone="plain" />
        <Figure label="HEALTHY ENTRIES" value={totals.healthy} unit="FILES" tone="green" />
        <Figure label="DUPLICATE DETECTED" value={totals.duplicate} unit="ITEMS" tone="yellow" />
        <Figure label="CORRUPTED / SKIPPED" value={totals.corrupted} unit="FILES" tone="magenta" />
      </div>

      <div className="ledger-controls">
        <input id="ledger-search" type="search" placeholder="SEARCH FILES..." value={search} onChange={(e) => setSearch(e.target.value)} />
        <select id="ledger-filter" value={filter} onChange={(e) => setFilter(e.target.value as LedgerFilter)}>
          {LEDGER_FILTERS.map(([v, label]) => (
            <option key={v} value={v}>{label}</option>
          ))}
        </select>
      </div>

      <div className="ledger-table" role="table">
        <div className="ledger-row ledger-columns" role="row">
          {LEDGER_COLUMNS.map(([key, label]) => (
            <button key={key} role="columnheader" data-key={key} className={sort.key === key ? "active" : ""} onClick={() => setSort((s) => nextSort(s, key))}>
              {label}
              {sort.key === key && <span className="sort-mark">{sort.direction === "asc" ? " ▲" : " ▼"}</span>}
            </button>
          ))}
        </div>
        {rows.length === 0 ? (
          <div id="ledger-body" className="ledger-body">
            <p className="ledger-none">No records match your active search filters.</p>
          </div>
        ) : (
          <FixedHeightList id="ledger-body" className="ledger-body" count={rows.length} rowHeight={ROW_HEIGHT} overscan={8}
            rowClassName="ledger-row" rowKey={(i) => i}>
            {(i) => <Row r={rows[i]} />}
          </FixedHeightList>
        )}
      </div>

      <footer className="ledger-foot">
        <span>LOG REGISTRY DEPLOYED</span>
        <span id="ledger-count">SHOWING {rows.length} OF {records.length} INDEXED ENTRIES</span>
      </footer>
    </div>
  );
}
