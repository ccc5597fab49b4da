// The shell's services the page uses: pickers and message boxes, window buttons, the
// version, the update service and the restart.
import { appWindow, dialog, invoke, processControl, updater, type DialogFilter } from "../bridge";

// The picked folders; an empty list when the picker was cancelled.
export async function pickFolders(title: string, multiple: boolean): Promise<string[]> {
  const picked = await dialog.open({ title, directory: true, multiple });
  if (picked === null) return [];
  return Array.isArray(picked) ? picked : [picked];
}

// One picked file, or null when the picker was cancelled.
export async function pickFile(title: string, filters: DialogFilter[]): Promise<string | null> {
  const picked = await dialog.open({ title, multiple: false, directory: false, filters });
  return Array.isArray(picked) ? (picked[0] ?? null) : picked;
}

export const appVersion = () => invoke<string>("plugin:app|version");

export { appWindow, dialog, processControl, updater };
