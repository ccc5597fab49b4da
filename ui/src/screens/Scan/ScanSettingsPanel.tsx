import type { ScanSettings } from "../../api/types";
import type { ScanMode } from "../../logic/progress";
import { MAX_DURATION_SLIDER_MAX, maxDurationLabel, toggleFormat } from "../../logic/settings";

interface Props {
  settings: ScanSettings;
  onChange: <K extends keyof ScanSettings>(key: K, value: ScanSettings[K]) => void;
  scanMode: ScanMode;
  onScanMode: (m: ScanMode) => void;
  protectAlbumIntegrity: boolean;
  onProtectAlbumIntegrity: (on: boolean) => void;
  disabled: boolean;
}

const FORMAT_ROWS = [["mp3", "flac", "wav", "ape"], ["m4a", "aac", "ogg"]];
const MODES: [ScanMode, string, string][] = [
  ["deep", "Intelligent Match", "Find matches across different formats and releases"],
  ["quick", "Fast Match", "Find exact duplicate files (fast scan)"],
];

export function ScanSettingsPanel({ settings, onChange, scanMode, onScanMode, protectAlbumIntegrity, onProtectAlbumIntegrity, disabled }: Props) {
  return (
    <section id="scan-settings" className="panel scan-settings panel-in">
      <h2>Scan Settings</h2>
      <p className="panel-subtitle">Configure scan options</p>

      <h3>Audio Formats</h3>
      {FORMAT_ROWS.map((row, i) => (
        <div key={i} className="format-row">
          {row.map((f) => (
            <label key={f} className="checkbox-line">
              <input
                type="checkbox"
                name={`format-${f}`}
                disabled={disabled}
                checked={settings.includedFormats.includes(f)}
                onChange={(e) => onChange("includedFormats", toggleFormat(settings.includedFormats, f, e.target.checked))}
              />
              {f}
            </label>
          ))}
        </div>
      ))}

      <h3>Scan Precision</h3>
      <div className="mode-buttons">
        {MODES.map(([mode, label, hint]) => (
          <button
            key={mode}
            id={`mode-${mode}`}
            disabled={disabled}
            className={`mode-button ${scanMode === mode ? "active" : ""}`}
            onClick={() => onScanMode(mode)}
          >
            <span className="mode-label">{label}</span>
            <span className="mode-hint">{hint}</span>
          </button>
        ))}
      </div>

      <h3>
        Ignore Files Longer Than <span id="max-duration-label" className="value">{maxDurationLabel(settings.maxDurationSeconds)}</span>
      </h3>
      <input
        id="max-duration"
        type="range"
        min={60}
        max={MAX_DURATION_SLIDER_MAX}
        step={60}
        disabled={disabled}
        value={Math.min(settings.maxDurationSeconds, MAX_DURATION_SLIDER_MAX)}
        onChange={(e) => onChange("maxDurationSeconds", Number(e.target.value))}
      />

      <label className="switch-line">
        <span>
          <span className="switch-title">Protect Album Integrity</span>
          <span className="switch-hint">Spare duplicate files from deletion if it would break complete albums.</span>
        </span>
        <input
          id="protect-album"
          type="checkbox"
          className="switch"
          disabled={disabled}
          checked={protectAlbumIntegrity}
          onChange={(e) => onProtectAlbumIntegrity(e.target.checked)}
        />
      </label>
    </section>
  );
}
