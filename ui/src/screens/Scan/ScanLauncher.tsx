import { useEffect, useState } from "react";
import { onDragDrop, onDragLeave, onDragOver } from "../../api/events";
import { GlowFrame } from "../../components/GlowFrame";
import { directoryCount } from "../../logic/format";

interface Props {
  directories: string[];
  onBrowse: () => void;
  onAdd: (paths: string[]) => void;
  onRemove: (path: string) => void;
  onLaunch: () => void;
}

// The drop zone with the folder list and the "Launch Scan" button.
export function ScanLauncher({ directories, onBrowse, onAdd, onRemove, onLaunch }: Props) {
  const [dragging, setDragging] = useState(false);

  useEffect(() => {
    const off: (() => void)[] = [];
    try {
      off.push(onDragOver(() => setDragging(true)));
      off.push(onDragLeave(() => setDragging(false)));
      off.push(
        onDragDrop((p) => {
          setDragging(false);
          onAdd(p.paths);
        }),
      );
    } catch (e) {
      console.error("Failed to setup drag-drop listeners", e);
    }
    return () => off.forEach((f) => f());
  }, [onAdd]);

  return (
    <div className="launcher panel-in">
      <GlowFrame className="drop-frame" dragging={dragging}>
        <div
          id="drop-zone"
          className="drop-zone"
          onClick={onBrowse}
          onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && e.target === e.currentTarget && onBrowse()}
          role="button"
          tabIndex={0}
        >
          {directories.length === 0 ? (
            <p className="drop-hint">Choose a folder or drag and drop directories here to start scanning...</p>
          ) : (
            <ul className="drop-list">
              {directories.map((d) => (
                <li key={d}>
                  <span className="folder-path cut-start" title={d}><bdi>{d}</bdi></span>
                  <button
                    title="Remove folder"
                    onClick={(e) => {
                      e.stopPropagation();
                      onRemove(d);
                    }}
                  >
                    ✕
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      </GlowFrame>
      <div className="launcher-actions">
        <button className="btn icon" title="Add folders" onClick={onBrowse}>＋</button>
        <span id="directory-count" className="directory-count">{directoryCount(directories.length)}</span>
        <GlowFrame className="launch-frame" off={directories.length === 0}>
          <button id="launch-scan" className="launch-button" disabled={directories.length === 0} onClick={onLaunch}>
            Launch Scan
          </button>
        </GlowFrame>
      </div>
    </div>
  );
}
