import { useEffect, useState } from "react";
import "./settings.css";
import * as core from "../../api/commands";
import { dialog, updater } from "../../api/shell";
import type { ScanSettings } from "../../api/types";
import type { UpdateInfo } from "../../bridge";
import { errorText } from "../../logic/format";
import type { ThemeId } from "../../logic/preferences";
import { parseSlider, resetSettings } from "../../logic/settings";

const THEMES: [ThemeId, string][] = [
  ["default-dark", "Default Dark"],
  ["light", "Light Studio"],
  ["cyberpunk", "Cyberpunk"],
  ["macaw", "Macaw"],
  ["zoozle", "Zoozle Dark"],
];

const CLEANUP_METHODS: [string, string][] = [
  ["None", "Move to Quarantine Vault (Standard Deletion)"],
  ["Auto", "Replace with Link (Automatic Hybrid - Hardlink or Symlink)"],
  ["Hardlink", "Replace with Hardlink (Requires same drive partition)"],
  ["Symlink", "Replace with Relative Symbolic Link"],
];

const CLEAR_CACHE_QUESTION =
  "Warning: Clearing the cache will delete all processed audio fingerprints. Subsequent scans will require re-decoding all files, which will increase scan time. Do you want to proceed?";

type UpdateStatus = "idle" | "checking" | "latest" | "available" | "error";
type TuningKey = "maxThreads" | "minMatchingTokens" | "maxDurationDifferencePct" | "minDurationSeconds";

interface Props {
  version: string;
  theme: ThemeId;
  onTheme: (theme: ThemeId) => void;
  transferTagsOnDelete: boolean;
  onTransferTags: (on: boolean) => void;
  hideQuarantineWarning: boolean;
  onConfirmBeforeQuarantine: (on: boolean) => void;
  cleanupMethod: string;
  onCleanupMethod: (method: string) => void;
  quarantineDir: string;
  onChangeVault: () => void;
  settings: ScanSettings;
  onSettingChange: <K extends keyof ScanSettings>(key: K, value: ScanSettings[K]) => void;
  onSettingsReplace: (settings: ScanSettings) => void;
  onShowRequirements: () => void;
  onUpdateOffered: (update: UpdateInfo) => void;
  onDemoUpdate: () => void;
}


function Switch({ id, title, hint, checked, onChange }: { id: string; title: string; hint: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="switch-line">
      <span>
        <span className="switch-title">{title}</span>
        <span className="switch-hint">{hint}</span>
      </span>
      <input id={id} type="checkbox" className="switch" checked={checked} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

function Slider(p: { id: string; label: string; hint: string; min: number; max: number; value: number; unit?: string; onChange: (text: string) => void }) {
  return (
    <div className="setting-slider">
      <div className="setting-slider-head">
        <span className="setting-label">{p.label}</span>
        <span id={`${p.id}-value`} className="value">{p.value}{p.unit ?? ""}</span>
      </div>
      <p className="setting-hint">{p.hint}</p>
      <input id={p.id} type="range" min={p.min} max={p.max} step={1} value={p.value} onChange={(e) => p.onChange(e.target.value)} />
    </div>
  );
}

// The "settings" tab: interface preferences, the settings the scan panel does not show,
// the cache and the update check.
export function SettingsView(p: Props) {
  const [threadCap, setThreadCap] = useState(16);
  const [checking, setChecking] = useState(false);
  const [status, setStatus] = useState<UpdateStatus>("idle");
  const [updateError, setUpdateError] = useState("");

  useEffect(() => {
    core.getSystemThreads().then(
      (t) => setThreadCap(t.totalThreads),
      (e) => console.error("Failed to fetch system threads:", e),
    );
  }, []);

  const resetDefaults = async () => {
    let optimal: number | null = null;
    try {
      optimal = (await core.getSystemThreads()).optimalDefault;
    } catch (e) {
      console.error("Failed to fetch system threads for reset:", e);
    }
    p.onSettingsReplace(resetSettings(p.settings, optimal));
  };

  const clearCache = async () => {
    try {
      const yes = await dialog.ask(CLEAR_CACHE_QUESTION, { title: "Flush Fingerprint Cache", kind: "warning" });
      if (!yes) return;
    } catch (e) {
      console.error("Failed to ask before clearing the cache:", e);
      return;
    }
    await core
      .clearCache()
      .then(
        () => dialog.message("Fingerprint cache cleared successfully!", { title: "Success", kind: "info" }),
        (e) => dialog.message(`Failed to clear cache: ${errorText(e)}`, { title: "Error", kind: "error" }),
      )
      .catch((e) => console.error("Failed to show the cache message:", e));
  };

  const checkNow = async () => {
    setChecking(true);
    setStatus("checking");
    setUpdateError("");
    try {
      const update = await updater.check();
      if (update) {
        setStatus("available");
        p.onUpdateOffered(update);
      } else {
        setStatus("latest");
      }
    } catch (e) {
      console.error("Manual update check failed:", e);
      setStatus("error");
      setUpdateError(errorText(e) || "Server could not be reached");
    } finally {
      setChecking(false);
    }
  };

  const tune = (key: TuningKey, whole: boolean, fallback: number) => (text: string) => p.onSettingChange(key, parseSlider(text, whole, fallback));
  const s = p.settings;

  return (
    <section id="settings-view" className="settings panel-in">
      <header className="settings-head">
        <h1>SYSTEM SETTINGS</h1>
        <button id="show-requirements" className="btn small" onClick={p.onShowRequirements}>System Requirements</button>
      </header>

      <div className="panel settings-card">
        <h2>Visual UI Theme</h2>
        <p className="panel-subtitle">Change the interface aesthetics.</p>
        <div className="theme-list" role="radiogroup">
          {THEMES.map(([id, label]) => (
            <button
              key={id}
              role="radio"
              aria-checked={p.theme === id}
              data-theme={id}
              className={`theme-option ${p.theme === id ? "active" : ""}`}
              onClick={() => p.onTheme(id)}
            >
              {label}
            </button>
          ))}
        </div>
      </div>

      <div className="panel settings-card">
        <h2>Metadata &amp; ID3 Tags</h2>
        <p className="panel-subtitle">Customize how audio metadata and tags are handled when removing duplicates.</p>
        <Switch
          id="transfer-tags"
          title="Transfer tags to kept files"
          hint="Copy cover art and all ID3 tags from deleted duplicate to the kept file before quarantine."
          checked={p.transferTagsOnDelete}
          onChange={p.onTransferTags}
        />
        <Switch
          id="confirm-quarantine"
          title="Confirm before quarantine"
          hint="Show safety warning alert popup before duplicate files are sent to quarantine."
          checked={!p.hideQuarantineWarning}
          onChange={p.onConfirmBeforeQuarantine}
        />
        <div className="setting-block">
          <span className="switch-title">Duplicate Cleanup Method</span>
          <span className="switch-hint">
            Choose how duplicate files are handled during quarantine. Replacing with links preserves discography structures.
          </span>
          <select id="cleanup-method" value={p.cleanupMethod} onChange={(e) => p.onCleanupMethod(e.target.value)}>
            {CLEANUP_METHODS.map(([v, label]) => (
              <option key={v} value={v}>{label}</option>
            ))}
          </select>
        </div>
        <div className="setting-block">
          <span className="switch-title">Quarantine Vault Directory</span>
          <span className="switch-hint">Main root directory where duplicate backup files are securely stored.</span>
          <div className="vault-line">
            <input id="vault-dir" type="text" readOnly value={p.quarantineDir || "No vault path configured"} />
            <button id="vault-change" className="btn small" onClick={p.onChangeVault}>{p.quarantineDir ? "Change" : "Configure"}</button>
          </div>
        </div>
      </div>

      <div className="panel settings-card">
        <h2>Application Updates</h2>
        <p className="panel-subtitle">Build v{p.version}</p>
        <div className="update-buttons">
          <button id="check-now" className="btn small" disabled={checking} onClick={checkNow}>{checking ? "Checking..." : "Check Now"}</button>
          <button id="demo-update" className="btn small" onClick={p.onDemoUpdate}>Demo Update Modal</button>
        </div>
        <div id="update-status" className={`update-status ${status}`} title={status === "error" ? updateError : undefined}>
          {status === "idle" && "Auto-check active in background"}
          {status === "checking" && "Contacting server..."}
          {status === "latest" && "✔ App is up to date"}
          {status === "available" && "✦ New build detected - deploying..."}
          {status === "error" && `⚠ ${updateError || "Offline / Server Error"}`}
        </div>
      </div>

      <div className="panel settings-card">
        <Slider
          id="similarity-threshold"
          label="SIMILARITY THRESHOLD"
          hint="Higher values require duplicate audio waves to be more identical. Recommended: 10% - 30% to prevent missing matches."
          min={10}
          max={100}
          unit="%"
          value={s.similarityThreshold}
          onChange={(t) => p.onSettingChange("similarityThreshold", parseSlider(t, false, 10))}
        />
      </div>

      <div className="panel settings-card cache-card">
        <div>
          <h2>🗑️ Flush Fingerprint Cache</h2>
          <p className="panel-subtitle">Wipes the local SQLite cache database to force a clean, uncached scan.</p>
        </div>
        <button id="clear-cache" className="btn danger" onClick={clearCache}>Clear Cache</button>
      </div>

      <div className="panel settings-card">
        <div className="tuning-head">
          <h2>🎛️ Acoustic Tuning Controls</h2>
          <button id="reset-defaults" className="btn small" onClick={resetDefaults}>↺ Reset Defaults</button>
        </div>
        <Slider id="max-threads" label="MAX PROCESSING THREADS" hint="Maximum concurrent CPU threads allocated for scanning."
          min={1} max={threadCap} value={s.maxThreads} onChange={tune("maxThreads", true, 1)} />
        <Slider id="min-matching-tokens" label="MINIMUM MATCHING HASHES" hint="Minimum shared hashes required between matching audio profiles."
          min={2} max={50} value={s.minMatchingTokens} onChange={tune("minMatchingTokens", true, 2)} />
        <Slider id="max-duration-difference" label="MAX DURATION VARIANCE (%)" hint="Files with larger duration difference are skipped, optimizing matching speed."
          min={1} max={100} unit="%" value={s.maxDurationDifferencePct} onChange={tune("maxDurationDifferencePct", false, 1)} />
        <Slider id="min-duration" label="MINIMUM FILE DURATION (SECONDS)" hint="Ignore short audio files (like alerts, sound bites, or voice clips)."
          min={1} max={300} unit="s" value={s.minDurationSeconds} onChange={tune("minDurationSeconds", false, 1)} />
      </div>
    </section>
  );
}
