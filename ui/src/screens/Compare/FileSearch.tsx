import { memo, useMemo, useState } from "react";
import { FixedHeightList } from "../../components/FixedHeightList";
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
      <div className="file-fact pivot">
        <span>Group Pivot:</span> <span className="diff-path cut-start" title={side.pivot}><bdi>{side.pivot}</bdi></span>
      </div>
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
      <div className="file-card-path cut-start" title={e.path}><bdi>{e.path}</bdi></div>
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
        <FixedHeightList id="file-search-list" className="file-search-list" count={shown.length} rowHeight={CARD_HEIGHT} overscan={4}
          rowClassName="file-slot" rowKey={(i) => shown[i].path}>
          {(i) => <FileCard e={shown[i]} />}
        </FixedHeightList>
      )}
    </div>
  );
}
