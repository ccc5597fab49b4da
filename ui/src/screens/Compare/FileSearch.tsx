import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useMemo, useRef, useState } from "react";
import { searchFileIndex, trendOf, type FileIndexEntry, type FileSide } from "../../logic/scanLogs";

// Every card has the height the style sheet gives it (its gap below included).
const CARD_HEIGHT = 150;

function Side({ label, side, trend }: { label: string; side: FileSide | undefined; trend?: string }) {
  if (!side) {
    return (
      <div className="file-side missing">
        <div className="file-side-label">{label}</div>
        <div className="file-side-none">Not found in this scan</div>
      </div>
    );
  }
  return (
    <div className="file-side">
      <div className="file-side-label">{label}</div>
      <div className="file-fact"><span>Group Pivot:</span> <span className="diff-path" title={side.pivot}>{side.pivot}</span></div>
      <div className="file-fact">
        <span>Similarity:</span> {(side.similarity ?? 0).toFixed(1)}%{trend && <span className="trend"> {trend}</span>}
      </div>
      <div className="file-fact"><span>Volume Tag:</span> {side.volumeTag}</div>
      <div className="file-fact"><span>Bitrate:</span> {side.bitrate} kbps</div>
    </div>
  );
}

const FileCard = memo(function FileCard({ e }: { e: FileIndexEntry }) {
  const trend = trendOf(e);
  return (
    <div className={`file-card ${trend?.colour ? `tint-${trend.colour}` : ""}`}>
      <div className="file-card-name">{e.filename}</div>
      <div className="file-card-path" title={e.path}>{e.path}</div>
      <div className="file-card-sides">
        <Side label="A" side={e.a} />
        <Side label="B" side={e.b} trend={trend?.mark} />
      </div>
    </div>
  );
});

// One card per file of either log; only the cards on screen exist.
export function FileSearch({ entries }: { entries: FileIndexEntry[] }) {
  const [search, setSearch] = useState("");
  const shown = useMemo(() => searchFileIndex(entries, search), [entries, search]);
  const listRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => listRef.current,
    estimateSize: () => CARD_HEIGHT,
    overscan: 4,
  });
  return (
    <div className="file-search">
      <input
        id="file-search"
        type="search"
        placeholder="SEARCH FILENAME OR PATH..."
        value={search}
        onChange={(ev) => setSearch(ev.target.value)}
      />
      {shown.length === 0 ? (
        <p className="diff-none">No matching files found</p>
      ) : (
        <div ref={listRef} id="file-search-list" className="file-search-list">
          <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
            {virtualizer.getVirtualItems().map((item) => (
              <div
                key={shown[item.index].path}
                className="file-slot"
                style={{ position: "absolute", top: 0, left: 0, right: 0, height: CARD_HEIGHT, transform: `translateY(${item.start}px)` }}
              >
                <FileCard e={shown[item.index]} />
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
