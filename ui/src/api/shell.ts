// The shell's services the page uses: folder picker, window buttons, the version.
import { appWindow, dialog, invoke } from "../bridge";

// The picked folders; an empty list when the picker was cancelled.
export async function pickFolders(title: string, multiple: boolean): Promise<string[]> {
  const picked = await dialog.open({ title, directory: true, multiple });
  if (picked === null) return [];
  return Array.isArray(picked) ? picked : [picked];
}

export const appVersion = () => invoke<string>("plugin:app|version");

export { appWindow };
