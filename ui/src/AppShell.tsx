// The page's frame: sidebar, title bar, the active tab, the overlays, the start-up
// effects and the close gate.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import * as core from "./api/commands";
import { onWindowCloseRequested } from "./api/events";
import { appVersion, appWindow, pickFolders, updater } from "./api/shell";
import type { UpdateInfo } from "./bridge";
import { Sidebar } from "./components/Sidebar";
import { ScrollParent } from "./components/ScrollParent";
import { SystemRequirementsModal } from "./components/SystemRequirementsModal";
import { TerminationGate } from "./components/TerminationGate";
import { TitleBar } from "./components/TitleBar";
import { TutorialTip } from "./components/TutorialTip";
import { QuarantineWarningModal } from "./components/QuarantineWarningModal";
import { usePlayback } from "./hooks/usePlayback";
import { useQuarantineFlow } from "./hooks/useQuarantineFlow";
import { UpdateModal } from "./components/UpdateModal";
import { useScanSession } from "./hooks/useScanSession";
import { feedbackMailUrl } from "./logic/feedback";
import { applyTheme, loadPreferences, PREF_KEYS, type ThemeId } from "./logic/preferences";
import { overallScanPercent } from "./logic/progress";
import { CompareScansView } from "./screens/Compare/CompareScansView";
import { ScanLedgerView } from "./screens/Ledger/ScanLedgerView";
import { UserManualView } from "./screens/Manual/UserManualView";
import { ScanWorkspace } from "./screens/Scan/ScanWorkspace";
import { AudioPlayerBar } from "./screens/Player/AudioPlayerBar";
import { QuarantineVaultView } from "./screens/Vault/QuarantineVaultView";
import { SettingsView } from "./screens/Settings/SettingsView";
import type { TabId } from "./tabs";

// The version this page was built with; the shell's own answer replaces it at start.
export const BUILD_VERSION = "2.1.20";

const TUTORIAL: { message: string; target: string }[] = [
  { message: "Start by adding workspace folders to scan for duplicate audio files.", target: "tutorial-add-folder" },
  { message: "After a scan completes, duplicate groups will be displayed here in detail.", target: "tutorial-results-list" },
  { message: "Use the action panel to select auto-cleaning options or quarantine duplicate files.", target: "tutorial-action-buttons" },
];

const store = (key: string, value: string) => localStorage.setItem(key, value);

export default function AppShell() {
  const [prefs] = useState(() => loadPreferences(localStorage));
  const [activeTab, setActiveTab] = useState<TabId>("scan");
  const [hideQuarantineWarning, setHideQuarantineWarning] = useState(prefs.hideQuarantineWarning);
  const [transferTagsOnDelete, setTransferTagsOnDelete] = useState(prefs.transferTagsOnDelete);
  const [cleanupMethod, setCleanupMethod] = useState(prefs.cleanupMethod);
  const [protectAlbumIntegrity, setProtectAlbumIntegrity] = useState(prefs.protectAlbumIntegrity);
  const [quarantineDir, setQuarantineDir] = useState(prefs.quarantineDir);
  const [theme, setTheme] = useState<ThemeId>(prefs.theme);
  const [tutorialStep, setTutorialStep] = useState(prefs.tutorialStep);
  const [statusHidden, setStatusHidden] = useState(false);
  const [cacheRebuiltNotice, setCacheRebuiltNotice] = useState(false);
  const [showSysRequirements, setShowSysRequirements] = useState(!prefs.hideSysRequirements);
  const [showTerminationGate, setShowTerminationGate] = useState(false);
  const [pendingUpdate, setPendingUpdate] = useState<UpdateInfo | null>(null);
  const [showUpdateModal, setShowUpdateModal] = useState(false);
  const [updateIsDemo, setUpdateIsDemo] = useState(false);
  const [version, setVersion] = useState(BUILD_VERSION);
  const scrollRef = useRef<HTMLElement>(null);

  const session = useScanSession();
  const { isScanning, handleSettingsChange, setProgress } = session;
  const playback = usePlayback();

  const storeVault = useCallback((dir: string) => {
    setQuarantineDir(dir);
    store(PREF_KEYS.quarantineDir, dir);
  }, []);
  const quarantine = useQuarantineFlow({
    session,
    hideWarning: hideQuarantineWarning,
    onHideWarning: useCallback(() => {
      setHideQuarantineWarning(true);
      store(PREF_KEYS.hideQuarantineWarning, "true");
    }, []),
    quarantineDir,
    onVaultPicked: storeVault,
    transferTags: transferTagsOnDelete,
    linkType: cleanupMethod,
  });
  const { stopPlayback, playingPath } = playback;
  const { groups, resetSession } = session;
  const resetWorkspace = useCallback(() => {
    resetSession();
    stopPlayback();
  }, [resetSession, stopPlayback]);
  // The player closes with the results it played from.
  useEffect(() => {
    if (groups.length === 0 && playingPath) stopPlayback();
  }, [groups.length, playingPath, stopPlayback]);

  const offerUpdate = useCallback((update: UpdateInfo) => {
    setPendingUpdate(update);
    setUpdateIsDemo(false);
    setShowUpdateModal(true);
  }, []);

  useLayoutEffect(() => applyTheme(document.body, theme), [theme]);
  useEffect(() => store(PREF_KEYS.transferTags, String(transferTagsOnDelete)), [transferTagsOnDelete]);
  useEffect(() => store(PREF_KEYS.cleanupMethod, cleanupMethod), [cleanupMethod]);
  useEffect(() => store(PREF_KEYS.protectAlbumIntegrity, String(protectAlbumIntegrity)), [protectAlbumIntegrity]);

  // Start-up: the core's thread default, the cache notice, the version, the update check.
  useEffect(() => {
    core.getSystemThreads().then(
      (t) => handleSettingsChange("maxThreads", t.optimalDefault),
      (e) => console.error("Failed to fetch system threads:", e),
    );
    core.checkCacheRebuilt().then(
      (rebuilt) => rebuilt && setCacheRebuiltNotice(true),
      (e) => console.error("Failed to check cache rebuilt status:", e),
    );
    appVersion().then(setVersion, (e) => console.error("Failed to read the application version:", e));
    updater.check().then(
      (update) => update && offerUpdate(update),
      (e) => console.error("Silent background update check failed:", e),
    );
  }, [handleSettingsChange, offerUpdate]);

  useEffect(() => onWindowCloseRequested(() => setShowTerminationGate(true)), []);

  // The tabs share one scrolling element: each opens at its top, not at where another was left.
  useLayoutEffect(() => {
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
  }, [activeTab]);

  // The status panel unfolds whenever a scan starts.
  useEffect(() => {
    if (isScanning) setStatusHidden(false);
  }, [isScanning]);

  const browseFolders = useCallback(
    async (failureText: string) => {
      if (isScanning) return;
      try {
        session.addDirectories(await pickFolders("Select Folders to Scan", true));
      } catch (e) {
        console.error(failureText, e);
      }
    },
    [isScanning, session.addDirectories],
  );

  const changeVault = useCallback(async () => {
    try {
      const [dir] = await pickFolders("Select or Create Safety Quarantine Folder", false);
      if (dir) storeVault(dir);
    } catch (e) {
      console.error("Failed to change quarantine folder:", e);
    }
  }, [storeVault]);

  const closeWindow = () => {
    if (isScanning) setShowTerminationGate(true);
    else appWindow.close().catch(console.error);
  };

  const confirmExit = () => {
    setShowTerminationGate(false);
    setProgress((p) => p && { ...p, phase: "Cancelled", currentFile: "Gracefully saving database cache and closing application..." });
    core.exitApplicationGracefully().catch((e) => console.error("Failed to exit application gracefully:", e));
  };

  const pickTheme = (id: ThemeId) => {
    setTheme(id);
    store(PREF_KEYS.theme, id);
  };

  const setConfirmBeforeQuarantine = (on: boolean) => {
    if (on) localStorage.removeItem(PREF_KEYS.hideQuarantineWarning);
    else store(PREF_KEYS.hideQuarantineWarning, "true");
    setHideQuarantineWarning(!on);
  };

  const closeUpdateModal = () => {
    setShowUpdateModal(false);
    setPendingUpdate(null);
    setUpdateIsDemo(false);
  };

  const endTutorial = () => {
    store(PREF_KEYS.tutorialDone, "true");
    setTutorialStep(0);
  };


  return (
    <div className="app">
      <Sidebar
        version={version}
        folders={session.directories}
        onAddFolders={() => browseFolders("Failed to open directory picker")}
        onRemoveFolder={session.removeDirectory}
        activeTab={activeTab}
        onTab={setActiveTab}
        onFeedback={() => core.openUrl(feedbackMailUrl(version)).catch((e) => console.error("Failed to open the mail link:", e))}
        isScanning={isScanning}
      />
      <div className="main-column">
        <TitleBar
          version={version}
          isScanning={isScanning}
          progress={session.progress}
          overallPercent={overallScanPercent(session.progress, session.scanMode)}
          elapsedSeconds={session.elapsedSeconds}
          showVault={activeTab === "vault"}
          quarantineDir={quarantineDir}
          onChangeVault={changeVault}
          onClose={closeWindow}
        />
        <ScrollParent.Provider value={scrollRef}>
          <main ref={scrollRef} className="content" id="tab-content" data-tab={activeTab}>
            {activeTab === "scan" && (
              <ScanWorkspace
                session={session}
                onBrowseFolders={() => browseFolders("Failed to select directories")}
                cacheRebuiltNotice={cacheRebuiltNotice}
                onDismissCacheNotice={() => setCacheRebuiltNotice(false)}
                statusHidden={statusHidden}
                onStatusHidden={setStatusHidden}
                protectAlbumIntegrity={protectAlbumIntegrity}
                onProtectAlbumIntegrity={setProtectAlbumIntegrity}
                themeKey={theme}
                onDeleteSelected={quarantine.onDeleteSelected}
                onResetSession={resetWorkspace}
                onPlayFile={playback.handlePlayFile}
                activePlayingPath={playback.playingPath}
              />
            )}
            {activeTab === "settings" && (
              <SettingsView
                version={version}
                theme={theme}
                onTheme={pickTheme}
                transferTagsOnDelete={transferTagsOnDelete}
                onTransferTags={setTransferTagsOnDelete}
                hideQuarantineWarning={hideQuarantineWarning}
                onConfirmBeforeQuarantine={setConfirmBeforeQuarantine}
                cleanupMethod={cleanupMethod}
                onCleanupMethod={setCleanupMethod}
                quarantineDir={quarantineDir}
                onChangeVault={changeVault}
                settings={session.settings}
                onSettingChange={handleSettingsChange}
                onSettingsReplace={session.setSettings}
                onShowRequirements={() => setShowSysRequirements(true)}
                onUpdateOffered={offerUpdate}
                onDemoUpdate={() => {
                  setPendingUpdate(null);
                  setUpdateIsDemo(true);
                  setShowUpdateModal(true);
                }}
              />
            )}
            {activeTab === "compare" && <CompareScansView />}
            {activeTab === "manual" && <UserManualView onClose={() => setActiveTab("scan")} />}
            {activeTab === "vault" && <QuarantineVaultView quarantineDir={quarantineDir} />}
          </main>
        </ScrollParent.Provider>
      </div>

      <AudioPlayerBar
        path={playback.playingPath}
        title={playback.playingTitle}
        artist={playback.playingArtist}
        onClose={stopPlayback}
      />
      {quarantine.warningOpen && (
        <QuarantineWarningModal onCancel={quarantine.cancelWarning} onProceed={quarantine.proceedWarning} />
      )}
      {session.showLedger && (
        <ScanLedgerView
          records={session.scannedFiles}
          executionVelocity={session.executionVelocity}
          onClose={() => session.setShowLedger(false)}
        />
      )}
      {showUpdateModal && <UpdateModal update={pendingUpdate} isDemo={updateIsDemo} onClose={closeUpdateModal} />}
      {showTerminationGate && (
        <TerminationGate progress={session.progress} onStay={() => setShowTerminationGate(false)} onConfirmExit={confirmExit} />
      )}
      {showSysRequirements && (
        <SystemRequirementsModal
          onAcknowledge={(dontShow) => {
            if (dontShow) store(PREF_KEYS.hideSysRequirements, "true");
            setShowSysRequirements(false);
          }}
        />
      )}
      {tutorialStep > 0 && !showSysRequirements && (
        <TutorialTip
          step={tutorialStep}
          total={TUTORIAL.length}
          message={TUTORIAL[tutorialStep - 1].message}
          targetId={TUTORIAL[tutorialStep - 1].target}
          onNext={() => (tutorialStep === TUTORIAL.length ? endTutorial() : setTutorialStep(tutorialStep + 1))}
          onSkip={endTutorial}
        />
      )}
    </div>
  );
}
