// The scan state of the page: folders, settings, the running scan, its progress and
// results. A scan counts as running from "Launch Scan" until start_scan answers (or
// fails): the core still works after its last progress event, and only the answer
// carries the groups. A page that starts while the core runs a scan (it was reloaded
// during one) shows that scan from what the core tells of it, until the core says it
// no longer runs; its answer went to the page that started it.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import * as core from "../api/commands";
import { onScanProgress } from "../api/events";
import type { DuplicateGroup, ScanProgress, ScanSettings, ScanStatus, ScannedFileInfo } from "../api/types";
import { mergePaths } from "../logic/format";
import { folderCounts } from "../logic/members";
import { autoSelectGroups } from "../logic/selection";
import { elapsedSeconds as elapsedSince, type ScanMode } from "../logic/progress";
import { loadSettings, saveSettings, settingsForScan } from "../logic/settings";
import { useFrameBatch } from "./useFrameBatch";

const ELAPSED_TICK_MS = 500;
// How often a page asks whether a scan it did not start still runs.
const ADOPTED_POLL_MS = 1000;

export function useScanSession() {
  const [directories, setDirectories] = useState<string[]>([]);
  const [scanMode, setScanMode] = useState<ScanMode>("deep");
  const [settings, setSettings] = useState<ScanSettings>(() => loadSettings(localStorage));
  const [progress, setProgressState] = useState<ScanProgress | null>(null);
  const [groups, setGroups] = useState<DuplicateGroup[]>([]);
  const [scannedFiles, setScannedFiles] = useState<ScannedFileInfo[]>([]);
  const [executionVelocity, setExecutionVelocity] = useState(0);
  const [showLedger, setShowLedger] = useState(false);
  const [isPaused, setIsPaused] = useState(false);
  const [elapsedSeconds, setElapsedSeconds] = useState(0);
  const [isScanning, setIsScanning] = useState(false);
  const [scanError, setScanError] = useState<string | null>(null);
  // Running a scan that this page did not start.
  const [adopted, setAdopted] = useState(false);
  // Terminate was pressed while the results were being prepared, when a cancel no longer stops anything.
  const [cancelTooLate, setCancelTooLate] = useState(false);

  const running = useRef(false);
  const timer = useRef<{ start: number; pausedMs: number; pauseStart: number | null } | null>(null);

  useEffect(() => saveSettings(localStorage, settings), [settings]);
  // The phase on screen, for the cancel to know what the user saw.
  const shownPhase = useRef<ScanProgress["phase"] | undefined>(undefined);
  useEffect(() => {
    shownPhase.current = progress?.phase;
  }, [progress]);
  useEffect(() => {
    if (!isScanning) setCancelTooLate(false);
  }, [isScanning]);

  // Progress events arrive from the scan's threads, up to thousands a second: only the
  // newest of each frame is shown. Events of a scan whose answer has come are stale.
  const batch = useFrameBatch<ScanProgress>((events) => {
    if (!running.current) return;
    setProgressState(events[events.length - 1]);
    if (events.some((e) => e.phase === "Completed" || e.phase === "Cancelled")) setIsPaused(false);
  });
  // Events still waiting for their frame are applied first: they came before this change.
  const setProgress = useCallback(
    (p: ScanProgress | null | ((old: ScanProgress | null) => ScanProgress | null)) => {
      batch.flush();
      setProgressState(p);
    },
    [batch.flush],
  );
  useEffect(() => onScanProgress(batch.push), [batch.push]);

  // At start: a scan that already runs in the core is shown as if this page had started it.
  useEffect(() => {
    let live = true;
    const adopt = (status: ScanStatus) => {
      const now = Date.now();
      running.current = true;
      setAdopted(true);
      setIsScanning(true);
      setScanMode(status.quickScan ? "quick" : "deep");
      setIsPaused(status.paused);
      timer.current = { start: now - status.elapsedMs, pausedMs: 0, pauseStart: status.paused ? now : null };
      setElapsedSeconds(Math.floor(status.elapsedMs / 1000));
      setProgress(
        status.progress ?? { phase: "ScanningDirectories", totalFiles: 0, filesProcessed: 0, currentFile: "", groupsFound: 0 },
      );
    };
    core.getScanStatus().then(
      (status) => live && status && !running.current && adopt(status),
      (e) => console.error("Failed to read the running scan:", e),
    );
    return () => {
      live = false;
    };
  }, [setProgress]);
  // The adopted scan has ended once the core no longer runs it; an end it did not report
  // (a cancel while paused) shows as a cancel.
  useEffect(() => {
    if (!adopted) return;
    const id = setInterval(async () => {
      let status: ScanStatus | null;
      try {
        status = await core.getScanStatus();
      } catch (e) {
        console.error("Failed to read the running scan:", e);
        return;
      }
      if (status || !running.current) return;
      batch.flush();
      running.current = false;
      setAdopted(false);
      setIsScanning(false);
      setIsPaused(false);
      setProgressState((p) =>
        p && (p.phase === "Completed" || p.phase === "Cancelled") ? p : { phase: "Cancelled", totalFiles: 0, filesProcessed: 0, currentFile: "Scan cancelled", groupsFound: 0 },
      );
    }, ADOPTED_POLL_MS);
    return () => clearInterval(id);
  }, [adopted, batch.flush]);

  // Elapsed time without the paused stretches.
  useEffect(() => {
    const t = timer.current;
    if (!t) return;
    if (isPaused && t.pauseStart === null) t.pauseStart = Date.now();
    if (!isPaused && t.pauseStart !== null) {
      t.pausedMs += Date.now() - t.pauseStart;
      t.pauseStart = null;
    }
  }, [isPaused]);
  useEffect(() => {
    if (!isScanning) {
      timer.current = null;
      return;
    }
    const id = setInterval(() => {
      const t = timer.current;
      if (t) setElapsedSeconds(elapsedSince(Date.now(), t.start, t.pausedMs, t.pauseStart));
    }, ELAPSED_TICK_MS);
    return () => clearInterval(id);
  }, [isScanning]);

  const handleSettingsChange = useCallback(<K extends keyof ScanSettings>(key: K, value: ScanSettings[K]) => {
    setSettings((s) => ({ ...s, [key]: value }));
  }, []);

  const addDirectories = useCallback((paths: string[]) => {
    if (paths.length > 0) setDirectories((d) => mergePaths(d, paths));
  }, []);
  const removeDirectory = useCallback((path: string) => setDirectories((d) => d.filter((p) => p !== path)), []);

  const handleStartScan = useCallback(async () => {
    if (directories.length === 0 || running.current) return;
    running.current = true;
    setIsScanning(true);
    setScanError(null);
    setGroups([]);
    setScannedFiles([]);
    setExecutionVelocity(0);
    setShowLedger(false);
    setIsPaused(false);
    setElapsedSeconds(0);
    timer.current = { start: Date.now(), pausedMs: 0, pauseStart: null };
    setProgress({ phase: "ScanningDirectories", totalFiles: 0, filesProcessed: 0, currentFile: "Initializing scanner...", groupsFound: 0 });
    try {
      const result = await core.startScan({
        directories,
        settings: settingsForScan(settings),
        quickScan: scanMode === "quick",
        deepScan: scanMode === "deep",
        aiScan: false,
      });
      batch.flush();
      running.current = false;
      setGroups(result.duplicateGroups);
      setScannedFiles(result.scannedFiles);
      setExecutionVelocity(result.executionVelocity ?? 0);
      // With no groups the core's own end message stays ("Scan terminated. ...", "No files found.").
      setProgress((p) =>
        !p || (result.duplicateGroups.length === 0 && (p.phase === "Completed" || p.phase === "Cancelled"))
          ? p
          : { ...p, phase: "Completed", currentFile: `Scan finished! Found ${result.duplicateGroups.length} duplicate groups.` },
      );
    } catch (e) {
      batch.flush();
      running.current = false;
      console.error("Scan pipeline error:", e);
      const message = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
      setScanError(message);
      setProgress({ phase: "Cancelled", totalFiles: 0, filesProcessed: 0, currentFile: message, groupsFound: 0 });
    } finally {
      setIsPaused(false);
      setIsScanning(false);
    }
  }, [directories, settings, scanMode, setProgress, batch.flush]);

  const handleCancelScan = useCallback(async () => {
    const late = running.current && shownPhase.current === "Completed";
    try {
      await core.cancelScan();
      setIsPaused(false);
      if (late && running.current) setCancelTooLate(true);
    } catch (e) {
      console.error("Failed to cancel scan", e);
    }
  }, []);

  const togglePause = useCallback(async () => {
    const next = !isPaused;
    try {
      await core.pauseScan(next);
      setIsPaused(next);
    } catch (e) {
      console.error("Failed to toggle pause", e);
    }
  }, [isPaused]);

  const toggleSelection = useCallback((groupIndex: number, fileIndex: number) => {
    setGroups((gs) =>
      gs.map((g, gi) =>
        gi !== groupIndex
          ? g
          : { ...g, files: g.files.map((f, fi) => (fi === fileIndex ? { ...f, isSelectedForDeletion: !f.isSelectedForDeletion } : f)) },
      ),
    );
  }, []);

  // Re-orders and re-selects every group by a selection rule.
  const counts = useMemo(() => folderCounts(scannedFiles), [scannedFiles]);
  const applyRule = useCallback(
    (rule: string, prefix: string, protectAlbums: boolean) =>
      setGroups((gs) => autoSelectGroups(gs, rule, prefix, protectAlbums, counts)),
    [counts],
  );

  const resetSession = useCallback(() => {
    setProgress(null);
    setGroups([]);
    setScannedFiles([]);
    setExecutionVelocity(0);
    setShowLedger(false);
    setScanError(null);
  }, [setProgress]);

  return {
    directories, addDirectories, removeDirectory,
    scanMode, setScanMode,
    settings, setSettings, handleSettingsChange,
    progress, setProgress,
    groups, setGroups, scannedFiles, folderCounts: counts, executionVelocity,
    showLedger, setShowLedger,
    isPaused, togglePause, elapsedSeconds, isScanning, cancelTooLate,
    scanError, clearScanError: () => setScanError(null),
    handleStartScan, handleCancelScan, toggleSelection, applyRule, resetSession,
  };
}

export type ScanSession = ReturnType<typeof useScanSession>;
