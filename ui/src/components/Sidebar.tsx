import { useState } from "react";
import { TABS, type TabId } from "../tabs";

interface Props {
  version: string;
  folders: string[];
  onAddFolders: () => void;
  onRemoveFolder: (path: string) => void;
  activeTab: TabId;
  onTab: (tab: TabId) => void;
  onFeedback: () => void;
  isScanning: boolean;
}

export function Sidebar(p: Props) {
  const [pinned, setPinned] = useState(false);
  const [hovered, setHovered] = useState(false);
  const expanded = pinned || hovered;
  return (
    <aside
      className={`sidebar ${expanded ? "expanded" : "collapsed"} ${pinned ? "pinned" : "overlay"}`}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
    >
      <button
        className="sidebar-pin"
        title={pinned ? "Unpin Sidebar (Lock off)" : "Pin Sidebar (Lock on)"}
        onClick={() => setPinned((v) => !v)}
      >
        ☰
      </button>
      <div className="sidebar-header">
        <div className="sidebar-title fade">
          Kestralune{" "}
          {pinned ? <span title="Pinned / Locked">📌</span> : <span title="Auto-collapse active">🔓</span>}
        </div>
        <div className="sidebar-subtitle fade">CORE SCAN ENGINE</div>
      </div>
      <nav className="sidebar-nav">
        {TABS.map((t) => (
          <button
            key={t.id}
            id={`nav-${t.id}`}
            className={`nav-button ${p.activeTab === t.id ? "active" : ""}`}
            onClick={() => {
              p.onTab(t.id);
              setHovered(false); // a tab picked from the opened-over sidebar: it gets out of the way
            }}
            title={t.label}
          >
            <span className="nav-icon" aria-hidden>{t.icon}</span>
            <span className="fade">{t.label}</span>
          </button>
        ))}
        <button className="nav-button" id="nav-feedback" onClick={p.onFeedback} title="Send Feedback">
          <span className="nav-icon" aria-hidden>✉</span>
          <span className="fade">Send Feedback</span>
        </button>
      </nav>
      <section className="sidebar-paths">
        <div className="sidebar-paths-head fade">
          Workspace Paths <span className="count">{p.folders.length}</span>
        </div>
        <button id="tutorial-add-folder" className="add-folder" disabled={p.isScanning} onClick={p.onAddFolders}>
          <span className="nav-icon" aria-hidden>📂</span>
          <span className="fade">+ ADD WORKSPACE FOLDER</span>
        </button>
        <ul className="folder-list fade">
          {p.folders.length === 0 && <li className="empty">No folders selected</li>}
          {p.folders.map((f) => (
            <li key={f}>
              <span className="folder-path cut-start" title={f}><bdi>{f}</bdi></span>
              <button title="Remove folder" disabled={p.isScanning} onClick={() => p.onRemoveFolder(f)}>✕</button>
            </li>
          ))}
        </ul>
      </section>
      <footer className="sidebar-footer fade">CORE BUILD v{p.version} (STABLE)</footer>
    </aside>
  );
}
