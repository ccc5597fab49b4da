import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { panelFileName } from "../../logic/playback";
import {
  chooseLevel, clampZoom, drawOverview, drawWaveform, MAX_ZOOM, MIN_ZOOM, windowStart, type Bands, type Waveform,
} from "../../logic/waveform";

interface Props {
  path: string;
  title: string;
  waveform: Waveform | null;
  status: string | null;
  progress: number; // 0 to 1
}

const nf = new Intl.NumberFormat("en-US");

// The panel above the player bar: band switches, the zoomable waveform and its overview.
export function WaveformAnalysisPanel({ path, title, waveform, status, progress }: Props) {
  const [bands, setBands] = useState<Bands>({ low: true, mid: true, high: true });
  const [transients, setTransients] = useState(true);
  const [zoom, setZoomRaw] = useState(1);
  const setZoom = (z: number) => setZoomRaw(clampZoom(z));

  // A new file starts at zoom 1 (the analysis may arrive in two steps for one file).
  useEffect(() => setZoomRaw(1), [path]);

  const start = windowStart(zoom, progress);
  const band = (key: keyof Bands, label: string) => (
    <button
      className={`btn small band ${bands[key] ? "active" : ""}`}
      id={`band-${key}`}
      aria-pressed={bands[key]}
      onClick={() => setBands((b) => ({ ...b, [key]: !b[key] }))}
    >
      {label}
    </button>
  );
  return (
    <div className="waveform-panel panel panel-in" id="waveform-panel" data-levels={waveform?.levels.length ?? 0}>
      <header className="waveform-head">
        <div>
          <h3>Waveform analysis</h3>
          <div className="waveform-file" id="waveform-file">{panelFileName(path, title)}</div>
        </div>
        <div className="waveform-switches">
          {band("low", "Low")}
          {band("mid", "Mid")}
          {band("high", "High")}
          <button
            className={`btn small band ${transients ? "active" : ""}`}
            id="band-transients"
            aria-pressed={transients}
            onClick={() => setTransients((t) => !t)}
          >
            Transients
          </button>
          <span className="waveform-status" id="waveform-status">{waveform ? "PCM peaks" : "Awaiting analysis"}</span>
        </div>
      </header>
      {waveform && waveform.levels.length > 0 ? (
        <>
          <WaveformCanvas waveform={waveform} zoom={zoom} start={start} progress={progress} bands={bands} transients={transients} onZoom={setZoom} />
          <div className="waveform-foot">
            <span id="waveform-peaks">{nf.format(waveform.peakCount)} display peaks</span>
            <div className="zoom-controls">
              <button className="btn small" aria-label="Zoom out" id="zoom-out" onClick={() => setZoom(zoom / 1.5)}>−</button>
              <input
                id="zoom-slider"
                type="range"
                aria-label="Waveform zoom"
                min={MIN_ZOOM}
                max={MAX_ZOOM}
                step={0.1}
                value={zoom}
                onChange={(e) => setZoom(Number(e.target.value))}
              />
              <button className="btn small" aria-label="Zoom in" id="zoom-in" onClick={() => setZoom(zoom * 1.5)}>+</button>
              <span id="zoom-factor">{zoom.toFixed(1)}×</span>
            </div>
            <span id="waveform-rate">{nf.format(waveform.sampleRate)} Hz</span>
          </div>
          <OverviewStrip waveform={waveform} bands={bands} start={start} zoom={zoom} />
        </>
      ) : (
        <div className="waveform-empty" id="waveform-empty">{status ?? "Load a WAV file to create its waveform"}</div>
      )}
    </div>
  );
}

interface CanvasProps {
  waveform: Waveform;
  zoom: number;
  start: number;
  progress: number;
  bands: Bands;
  transients: boolean;
  onZoom: (z: number) => void;
}

function WaveformCanvas({ waveform, zoom, start, progress, bands, transients, onZoom }: CanvasProps) {
  const ref = useRef<HTMLCanvasElement>(null);
  const [size, setSize] = useState({ w: 0, h: 0 });
  useLayoutEffect(() => {
    const c = ref.current;
    if (!c) return;
    const ro = new ResizeObserver(() => setSize({ w: c.clientWidth, h: c.clientHeight }));
    ro.observe(c);
    return () => ro.disconnect();
  }, []);
  useEffect(() => {
    const c = ref.current;
    const g = c?.getContext("2d");
    const level = chooseLevel(waveform.levels, size.w, zoom);
    if (!c || !g || !level || size.w === 0) return;
    const dpr = window.devicePixelRatio || 1;
    c.width = Math.round(size.w * dpr);
    c.height = Math.round(size.h * dpr);
    drawWaveform(g, { width: c.width, height: c.height, level, start, zoom, progress, bands, transients });
  }, [waveform, zoom, start, progress, bands, transients, size]);
  // The wheel zooms; a listener that may cancel the page's scrolling.
  const zoomRef = useRef({ zoom, onZoom });
  zoomRef.current = { zoom, onZoom };
  useEffect(() => {
    const c = ref.current;
    if (!c) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const z = zoomRef.current;
      z.onZoom(e.deltaY < 0 ? z.zoom * 1.2 : z.zoom / 1.2);
    };
    c.addEventListener("wheel", onWheel, { passive: false });
    return () => c.removeEventListener("wheel", onWheel);
  }, []);
  return <canvas ref={ref} className="waveform-canvas" id="waveform-canvas" />;
}

function OverviewStrip({ waveform, bands, start, zoom }: { waveform: Waveform; bands: Bands; start: number; zoom: number }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const g = ref.current?.getContext("2d");
    if (!g) return;
    g.clearRect(0, 0, 1000, 32);
    drawOverview(g, waveform.levels[0], bands, start, zoom);
  }, [waveform, bands, start, zoom]);
  return <canvas ref={ref} className="waveform-overview" id="waveform-overview" aria-label="Waveform overview" width={1000} height={32} />;
}
