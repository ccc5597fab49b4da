import { useEffect, useRef, useState } from "react";
import * as player from "../../api/player";
import { GlowFrame } from "../../components/GlowFrame";
import { paintsInSoftware } from "../../components/frameTurn";
import type { Waveform } from "../../logic/waveform";
import {
  artistText, formatClock, meterStep, newMeter, restartsFromZero, shownDuration, tick, type Clock,
} from "../../logic/playback";
import { WaveformAnalysisPanel } from "./WaveformAnalysisPanel";

interface Props {
  path: string;
  title: string;
  artist: string;
  onClose: () => void;
}

const STOPPED: Clock = { isPlaying: false, position: 0, duration: 0 };

// The bar at the bottom of the window while a file is chosen: the core's native player
// plays it; the bar keeps the position clock, polls the end and the output level.
export function AudioPlayerBar({ path, title, artist, onClose }: Props) {
  const [clock, setClock] = useState<Clock>(STOPPED);
  const [volume, setVolume] = useState(0.8);
  const [showWaveform, setShowWaveform] = useState(false);
  const [waveform, setWaveform] = useState<Waveform | null>(null);
  const [waveformStatus, setWaveformStatus] = useState<string | null>(null);
  const level = useRef(0);
  const clockRef = useRef(clock);
  clockRef.current = clock;

  // Loading: a late answer for an earlier file is dropped.
  useEffect(() => {
    if (!path) return;
    let current = true;
    setClock(STOPPED);
    player.playAudio(path).then(
      (d) => current && setClock({ isPlaying: true, position: 0, duration: Number.isFinite(d) ? d : 0 }),
      (e) => console.error("Failed to load native audio source:", e),
    );
    return () => {
      current = false;
      setClock(STOPPED);
      player.pauseAudio(true).catch((e) => console.error("Failed to pause native audio on cleanup:", e));
    };
  }, [path]);

  useEffect(() => {
    player.setAudioVolume(volume).catch((e) => console.error("Failed to set native volume:", e));
  }, [volume]);

  // The clock, every 100 ms while playing.
  useEffect(() => {
    if (!clock.isPlaying) return;
    let alive = true;
    const id = setInterval(async () => {
      let finished = false;
      try {
        finished = await player.isAudioFinished();
      } catch (e) {
        console.error("Failed to query native finished state:", e);
      }
      if (alive) setClock((c) => tick(c, finished));
    }, 100);
    return () => {
      alive = false;
      clearInterval(id);
    };
  }, [clock.isPlaying]);

  // The output level while playing, as often as the meter is drawn.
  useEffect(() => {
    if (!clock.isPlaying) {
      level.current = 0;
      return;
    }
    const id = setInterval(() => {
      player.getAudioAmplitude().then(
        (a) => (level.current = Number.isFinite(a) ? a : 0),
        (e) => console.error("Failed to query native amplitude:", e),
      );
    }, meterPace());
    return () => clearInterval(id);
  }, [clock.isPlaying]);

  // The waveform, only while the panel is open.
  useEffect(() => {
    if (!showWaveform || !path) return;
    let current = true;
    setWaveform(null);
    setWaveformStatus("Analyzing audio...");
    player
      .getWaveformAnalysis(path, (preview) => current && (setWaveform(preview), setWaveformStatus(null)))
      .then(
        (w) => {
          if (!current) return;
          setWaveform(w);
          setWaveformStatus(null);
        },
        (e) => {
          if (!current) return;
          console.error("Failed to load waveform analysis:", e);
          setWaveform(null); // an overview shown before the failure goes too
          setWaveformStatus("Failed to analyze audio");
        },
      );
    return () => {
      current = false;
      setWaveform(null);
    };
  }, [showWaveform, path]);

  const togglePlay = async () => {
    const c = clockRef.current;
    const next = !c.isPlaying;
    try {
      if (next && restartsFromZero(c)) {
        setClock((old) => ({ ...old, position: 0 }));
        await player.seekAudio(0, false);
      }
      await player.pauseAudio(!next);
      setClock((old) => ({ ...old, isPlaying: next }));
    } catch (e) {
      console.error("Failed to toggle play state:", e);
    }
  };

  const seek = async (value: number) => {
    setClock((c) => ({ ...c, position: value }));
    try {
      const reached = await player.seekAudio(value, !clockRef.current.isPlaying);
      if (Number.isFinite(reached)) setClock((c) => ({ ...c, position: reached }));
    } catch (e) {
      console.error("Failed to seek native audio:", e);
    }
  };

  if (!path) return null;
  const length = shownDuration(clock);
  return (
    <div className="player-dock" id="player-dock">
      {showWaveform && (
        <WaveformAnalysisPanel
          path={path}
          title={title}
          waveform={waveform}
          status={waveformStatus}
          progress={length > 0 ? clock.position / length : 0}
        />
      )}
      <GlowFrame className="player-frame">
        <div className="player-bar" id="player-bar">
          <span className="player-icon">♫</span>
          <div className="player-text">
            <div className="player-title" title={title}>{title || "Unknown File"}</div>
            <div className="player-artist">{artistText(artist)}</div>
          </div>
          <button className="btn small player-toggle" id="player-toggle" aria-label={clock.isPlaying ? "Pause" : "Play"} onClick={togglePlay}>
            {clock.isPlaying ? "❚❚" : "▶"}
          </button>
          <span className="player-time" id="player-position">{formatClock(clock.position)}</span>
          <input
            id="player-seek"
            className="player-seek"
            type="range"
            min={0}
            max={length > 0 ? length : 100}
            step={0.1}
            value={clock.position}
            aria-label="Position"
            onChange={(e) => seek(Number(e.target.value))}
          />
          <span className="player-time" id="player-duration">{formatClock(length)}</span>
          <button
            className={`btn small ${showWaveform ? "active" : ""}`}
            id="player-waveform"
            title="Toggle Waveform Analysis"
            onClick={() => setShowWaveform((s) => !s)}
          >
            〰
          </button>
          <LevelMeter level={level} playing={clock.isPlaying} position={clock.position} volume={volume} />
          <input
            id="player-volume"
            className="player-volume"
            type="range"
            min={0}
            max={1}
            step={0.05}
            value={volume}
            aria-label="Volume"
            onChange={(e) => setVolume(Number(e.target.value))}
          />
          <button className="btn small" id="player-close" aria-label="Close player" onClick={onClose}>✕</button>
        </div>
      </GlowFrame>
    </div>
  );
}

// Where the view paints in software every drawing is a repaint of the window: the meter
// is then drawn ten times a second, each drawing taking the steps of the display frames
// since the last one so that the bars move as fast, and the level is read as often.
// Elsewhere the level is read every 50 ms and the meter drawn on every display frame.
const FRAME_MS = 1000 / 60;
const SOFTWARE_DRAW_MS = 100;
const meterPace = () => (paintsInSoftware() ? SOFTWARE_DRAW_MS : 50);

// 20 bars drawn from the last level the core reported while something plays, and until
// the bars have fallen after it stopped; then nothing is drawn.
function LevelMeter({ level, playing, position, volume }: { level: { current: number }; playing: boolean; position: number; volume: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const state = useRef({ playing, position, volume });
  state.current = { playing, position, volume };
  const meter = useRef(newMeter());
  useEffect(() => {
    const c = canvas.current;
    const g = c?.getContext("2d");
    if (!c || !g) return;
    const software = paintsInSoftware();
    let pending = 0;
    let last = performance.now();
    let grad: CanvasGradient | null = null;
    const next = () => (pending = software ? window.setTimeout(draw, SOFTWARE_DRAW_MS) : requestAnimationFrame(draw));
    const draw = () => {
      const s = state.current;
      const now = performance.now();
      const steps = software ? Math.max(1, Math.round((now - last) / FRAME_MS)) : 1;
      last = now;
      let m = meter.current;
      for (let i = 0; i < steps; i++) m = meterStep(m, s.playing ? level.current : 0, s.playing, s.position, s.volume, c.height, Math.random);
      meter.current = m;
      g.clearRect(0, 0, c.width, c.height);
      // The theme's colours, read again about once a second (a theme change shows soon).
      if (!grad || Math.floor(m.frame / 60) !== Math.floor((m.frame - steps) / 60)) {
        const css = getComputedStyle(c);
        grad = g.createLinearGradient(0, 0, c.width, 0);
        grad.addColorStop(0, css.getPropertyValue("--theme-gradient-start").trim() || "#00CC66");
        grad.addColorStop(1, css.getPropertyValue("--theme-gradient-end").trim() || "#FF6B00");
      }
      g.fillStyle = grad;
      let standing = false;
      m.bars.forEach((h, i) => {
        if (h <= 0.01) return;
        standing = true;
        g.beginPath();
        g.roundRect(i * 5, c.height - h, 3, h, 1);
        g.fill();
      });
      if (s.playing || standing) next();
      else pending = 0;
    };
    next();
    return () => (software ? window.clearTimeout(pending) : cancelAnimationFrame(pending));
  }, [level, playing]);
  return <canvas ref={canvas} className="level-meter" id="level-meter" width={98} height={32} />;
}
