import { useState, type ReactNode } from "react";
import { isDuplicateIn, isPivotIn, similarityOf, type LogIndex, type ScanLogDiff, type ScanLogEntry } from "../../logic/scanLogs";

const pct = (v: number) => `${v.toFixed(1)}%`;
const signed = (d: number) => `${d > 0 ? "+" : ""}${d.toFixed(1)}%`;

function Section({ id, tone, title, caption, children }: { id: string; tone: string; title: string; caption: string; children: ReactNode }) {
  return (
    <section id={id} className={`diff-section ${tone}`}>
      <h3>
        {title} <span className="diff-caption">{caption}</span>
      </h3>
      {children}
    </section>
  );
}

function Pivot({ path, note }: { path: string; note?: string | false }) {
  return (
    <div className="diff-pivot">
      Pivot: <span className="diff-path">{path}</span>
      {note && <span className="structural">{note}</span>}
    </div>
  );
}

function Members({ heading, entries, note }: { heading?: string; entries: ScanLogEntry[]; note?: (path: string) => string | false }) {
  return (
    <>
      {heading && <div className="diff-label">{heading}</div>}
      <ul className="diff-list">
        {entries.map((d) => (
          <li key={d.path}>
            <span className="diff-path">{d.path}</span> <span className="diff-score">{pct(similarityOf(d))}</span>
            {note?.(d.path) && <span className="structural">{note(d.path)}</span>}
          </li>
        ))}
      </ul>
    </>
  );
}

// The four lists of changed and unchanged groups between log A and log B.
export function DiffOverview({ diff, ixA, ixB }: { diff: ScanLogDiff; ixA: LogIndex; ixB: LogIndex }) {
  const [expanded, setExpanded] = useState(false);
  const counters: [string, number][] = [
    ["Merged", diff.merged.length],
    ["Split", diff.split.length],
    ["Score Drift", diff.scoreChanged.length],
    ["Unchanged", diff.unchanged.length],
  ];
  return (
    <div className="diff-overview">
      <div className="diff-counters">
        {counters.map(([label, n]) => (
          <div key={label} className="diff-counter" data-counter={label}>
            <span className="diff-counter-value">{n}</span>
            <span className="diff-counter-label">{label}</span>
          </div>
        ))}
      </div>

      {diff.merged.length > 0 && (
        <Section id="diff-merged" tone="green" title={`Merged Groups (${diff.merged.length})`} caption="Highlight Green">
          {diff.merged.map((m) => (
            <div key={m.pivotPath} className="diff-entry">
              <Pivot path={m.pivotPath} note={isDuplicateIn(ixA, m.pivotPath) && "Structural Change: Was Duplicate"} />
              <div className="diff-label">Merged from previous pivots:</div>
              <ul className="diff-list">
                {m.previousPivots.map((p) => <li key={p} className="diff-path">{p}</li>)}
              </ul>
              <Members heading="Group Members in Scan B:" entries={m.groupB.duplicates} note={(p) => isPivotIn(ixA, p) && "Structural Change: Was Pivot"} />
            </div>
          ))}
        </Section>
      )}

      {diff.split.length > 0 && (
        <Section id="diff-split" tone="red" title={`Split Groups (${diff.split.length})`} caption="Highlight Red">
          {diff.split.map((s) => (
            <div key={s.pivotPath} className="diff-entry">
              <Pivot path={s.pivotPath} note={isDuplicateIn(ixB, s.pivotPath) && "Structural Change: Is Duplicate"} />
              <div className="diff-label">Split across new B pivots:</div>
              <ul className="diff-list">
                {s.newPivots.map((p) => <li key={p} className="diff-path">{p}</li>)}
              </ul>
              <Members heading="Original Members in Scan A:" entries={s.groupA.duplicates} />
            </div>
          ))}
        </Section>
      )}

      {diff.scoreChanged.length > 0 && (
        <Section id="diff-scores" tone="amber" title={`Score Changed Groups (${diff.scoreChanged.length})`} caption="Highlight Amber (> 1% Drift)">
          {diff.scoreChanged.map((c) => (
            <div key={c.pivotPath} className="diff-entry">
              <div className="diff-pivot">
                Pivot: <span className="diff-path">{c.pivotPath}</span>
                {c.isMembershipChanged && <span className="membership">Membership Changed</span>}
                {(isDuplicateIn(ixA, c.pivotPath) || isDuplicateIn(ixB, c.pivotPath)) && <span className="structural">Structural Change</span>}
              </div>
              <div className="diff-label">Duplicate scoring variations:</div>
              <ul className="diff-list">
                {c.changes.map((ch) => (
                  <li key={ch.path}>
                    <span className="diff-path">{ch.path}</span>{" "}
                    <span className="diff-score">
                      {ch.scoreA.toFixed(1)}% → {ch.scoreB.toFixed(1)}%
                    </span>{" "}
                    <span className={`diff-delta ${ch.delta > 0 ? "up" : "down"}`}>{signed(ch.delta)}</span>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </Section>
      )}

      <section id="diff-unchanged" className="diff-section plain">
        <h3>
          Unchanged Groups ({diff.unchanged.length}){" "}
          <button id="toggle-unchanged" className="btn small" onClick={() => setExpanded((v) => !v)}>
            {expanded ? "▲ COLLAPSE" : "▼ EXPAND"}
          </button>
        </h3>
        {expanded &&
          (diff.unchanged.length === 0 ? (
            <p className="diff-none">No unchanged groups identified</p>
          ) : (
            diff.unchanged.map((u) => (
              <div key={u.pivotPath} className="diff-entry">
                <Pivot path={u.pivotPath} />
                <Members entries={u.group.duplicates} />
              </div>
            ))
          ))}
      </section>
    </div>
  );
}
