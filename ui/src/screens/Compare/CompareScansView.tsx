import { useMemo, useState } from "react";
import "./compare.css";
import * as core from "../../api/commands";
import { dialog, pickFile } from "../../api/shell";
import { lastComponent } from "../../logic/format";
import { buildFileIndex, diffScanLogs, indexLog, parseScanLog, type ScanLog } from "../../logic/scanLogs";
import { DiffOverview } from "./DiffOverview";
import { FileSearch } from "./FileSearch";

type SlotId = "A" | "B";
interface Slot {
  path: string | null;
  log: ScanLog | null;
  loading: boolean;
}
const EMPTY: Slot = { path: null, log: null, loading: false };

const SLOT_TEXT = {
  A: { number: "1", select: "Select Scan Log A", hint: "Reference / Before Scan File", loaded: "SCAN REFERENCE LOG A Loaded" },
  B: { number: "2", select: "Select Scan Log B", hint: "Current / After Scan File", loaded: "SCAN COMPARISON LOG B Loaded" },
} as const;

// The log's own time text as a local date and time (the text itself when it is no date).
function localDateTime(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

function LogSlot({ id, slot, onPick }: { id: SlotId; slot: Slot; onPick: () => void }) {
  const t = SLOT_TEXT[id];
  return (
    <button id={`log-slot-${id}`} className={`log-slot ${slot.log ? "loaded" : ""}`} disabled={slot.loading} onClick={onPick}>
      {slot.loading ? (
        <span className="log-slot-loading">LOADING LOG {id}...</span>
      ) : slot.log ? (
        <>
          <span className="log-slot-title">{t.loaded}</span>
          <span className="log-slot-file" title={slot.path ?? ""}>{lastComponent(slot.path ?? "")}</span>
          <span className="log-slot-fact">TIMESTAMP: {localDateTime(slot.log.scan_timestamp)}</span>
          <span className="log-slot-fact">
            GROUPS: {slot.log.total_groups} | VERSION: {slot.log.kestralune_version}
          </span>
          <span className="log-slot-change">CHANGE LOG FILE</span>
        </>
      ) : (
        <>
          <span className="log-slot-number">{t.number}</span>
          <span className="log-slot-title">{t.select}</span>
          <span className="log-slot-hint">{t.hint}</span>
        </>
      )}
    </button>
  );
}

// The "compare" tab: two saved scan logs, how their groups changed, and a search of
// every file in either.
export function CompareScansView() {
  const [slots, setSlots] = useState<Record<SlotId, Slot>>({ A: EMPTY, B: EMPTY });
  const [subTab, setSubTab] = useState<"overview" | "search">("overview");
  const setSlot = (id: SlotId, fn: (s: Slot) => Slot) => setSlots((all) => ({ ...all, [id]: fn(all[id]) }));

  const load = async (id: SlotId) => {
    try {
      const path = await pickFile(`Select saved Kestralune scan log for Scan ${id}`, [{ name: "JSON", extensions: ["json"] }]);
      if (!path) return;
      setSlot(id, (s) => ({ ...s, path, loading: true }));
      // A file that is no scan log is refused here, whole: the slot keeps what it had.
      const log = parseScanLog(await core.readJsonLog(path));
      setSlot(id, () => ({ path, log, loading: false }));
    } catch (e) {
      console.error("Failed to select or load scan log file:", e);
      setSlot(id, (s) => ({ ...s, loading: false }));
      dialog.message("Could not load this file. It may have moved or been deleted.").catch(console.error);
    }
  };

  const a = slots.A.log;
  const b = slots.B.log;
  const indexes = useMemo(() => (a && b ? { a: indexLog(a), b: indexLog(b) } : null), [a, b]);
  const diff = useMemo(() => (a && b && indexes ? diffScanLogs(a, b, indexes.a, indexes.b) : null), [a, b, indexes]);
  const files = useMemo(() => (a || b ? buildFileIndex(a, b) : []), [a, b]);

  return (
    <section id="compare-view" className="compare panel-in">
      <header className="compare-head">
        <div>
          <div className="kicker">DIAGNOSTIC UTILITY</div>
          <h2>SCAN COMPARISON WORKSPACE</h2>
        </div>
        {(a || b) && (
          <button id="clear-logs" className="btn small danger" onClick={() => setSlots({ A: EMPTY, B: EMPTY })}>CLEAR LOGS</button>
        )}
      </header>

      <div className="log-slots">
        <LogSlot id="A" slot={slots.A} onPick={() => load("A")} />
        <LogSlot id="B" slot={slots.B} onPick={() => load("B")} />
      </div>

      {!a && !b ? (
        <div className="compare-empty panel">
          <h3>Load Saved Logs to Compare</h3>
          <p>Select scan log files from your Desktop folder to evaluate matching results.</p>
        </div>
      ) : (
        <>
          <div className="sub-tabs">
            <button id="sub-tab-overview" className={subTab === "overview" ? "active" : ""} onClick={() => setSubTab("overview")}>Overview</button>
            <button id="sub-tab-search" className={subTab === "search" ? "active" : ""} onClick={() => setSubTab("search")}>File Search</button>
          </div>
          {subTab === "overview" &&
            (diff && indexes ? (
              <DiffOverview diff={diff} ixA={indexes.a} ixB={indexes.b} />
            ) : (
              <div className="compare-empty panel">
                <h3>Load Scan B to Compare</h3>
                <p>Select Scan Log B to generate group diffs and comparison overview.</p>
              </div>
            ))}
          {subTab === "search" && <FileSearch entries={files} />}
        </>
      )}
    </section>
  );
}
