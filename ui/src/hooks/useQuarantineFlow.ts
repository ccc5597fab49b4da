// The quarantine flow of the results view: the warning, then the run (logic/quarantine).
import { useCallback, useRef, useState } from "react";
import { dialog } from "../bridge";
import { pickFolders } from "../api/shell";
import { copyMetadataTags, quarantineFile } from "../api/vault";
import { runQuarantine } from "../logic/quarantine";
import { scrollToGroup } from "../screens/Results/GroupList";
import type { ScanSession } from "./useScanSession";

interface Options {
  session: ScanSession;
  hideWarning: boolean;
  onHideWarning: () => void; // the box was ticked and the user went on
  quarantineDir: string;
  onVaultPicked: (dir: string) => void;
  transferTags: boolean;
  linkType: string;
}

export function useQuarantineFlow(o: Options) {
  const [warningOpen, setWarningOpen] = useState(false);
  // One run at a time: a second click while files are being moved would work on the
  // groups as they were before the first run and move its links or survivors too.
  const running = useRef(false);

  const runOnce = useCallback(
    () =>
      runQuarantine({
        groups: o.session.groups,
        folders: o.session.directories,
        quarantineDir: o.quarantineDir,
        transferTags: o.transferTags,
        linkType: o.linkType,
        message: (text) => dialog.message(text),
        scrollToGroup,
        pickVault: async () => (await pickFolders("Select or Create Safety Quarantine Folder", false))[0] ?? "",
        storeVault: o.onVaultPicked,
        copyTags: copyMetadataTags,
        quarantine: quarantineFile,
        setGroups: o.session.setGroups,
        log: console,
      }),
    [o.session.groups, o.session.directories, o.session.setGroups, o.quarantineDir, o.transferTags, o.linkType, o.onVaultPicked],
  );
  const run = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    try {
      await runOnce();
    } finally {
      running.current = false;
    }
  }, [runOnce]);

  const onDeleteSelected = useCallback(() => {
    if (running.current) return;
    if (o.hideWarning) void run();
    else setWarningOpen(true);
  }, [o.hideWarning, run]);

  const cancelWarning = useCallback(() => setWarningOpen(false), []);
  const proceedWarning = useCallback(
    (dontShowAgain: boolean) => {
      if (dontShowAgain) o.onHideWarning();
      setWarningOpen(false);
      void run();
    },
    [o.onHideWarning, run],
  );

  return { warningOpen, onDeleteSelected, cancelWarning, proceedWarning };
}
