import { useEffect, useState } from "react";
import { appWindow, Events, invoke, isNative, listen } from "./bridge";

export const VERSION = "2.1.20";

interface SystemThreads {
  totalThreads: number;
  optimalDefault: number;
}

function TitleBar() {
  return (
    <header className="titlebar" data-drag-region onMouseDown={(e) => {
      if (e.button === 0 && e.target === e.currentTarget) appWindow.startDragging().catch(() => {});
    }}>
      <div className="titlebar-name">
        <span>Kestralune Desktop</span>
        <span className="titlebar-version">V{VERSION}</span>
      </div>
      <div className="titlebar-buttons">
        <button aria-label="Minimize" onClick={() => appWindow.minimize().catch(console.error)}>&#8211;</button>
        <button aria-label="Maximize" onClick={() => appWindow.toggleMaximize().catch(console.error)}>&#9633;</button>
        <button aria-label="Close" className="close" onClick={() => appWindow.close().catch(console.error)}>&#10005;</button>
      </div>
    </header>
  );
}

export default function App() {
  const [threads, setThreads] = useState<SystemThreads | null>(null);
  const [closeRequests, setCloseRequests] = useState(0);

  useEffect(() => {
    if (!isNative()) return;
    invoke<SystemThreads>("get_system_threads")
      .then(setThreads)
      .catch((e) => console.error("Failed to fetch system threads:", e));
    return listen<null>(Events.windowCloseRequested, () => setCloseRequests((n) => n + 1));
  }, []);

  return (
    <div className="app">
      <TitleBar />
      <main className="content">
        <h1>Kestralune</h1>
        <p className="tagline">CORE SCAN ENGINE</p>
        <p id="core-status">
          {threads
            ? `Core ready: ${threads.totalThreads} threads, ${threads.optimalDefault} for scanning`
            : "Connecting to the core..."}
        </p>
        {closeRequests > 0 && (
          <p id="close-notice" className="notice">A scan is running: the window stays open ({closeRequests}).</p>
        )}
        <footer className="build">CORE BUILD v{VERSION} (STABLE)</footer>
      </main>
    </div>
  );
}
