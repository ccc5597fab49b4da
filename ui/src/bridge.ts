// The page's one door to the native core: commands, events and the shell's services.
// Every other module talks to the core through this file only.

export interface NativeEvent<T> {
  event: string;
  payload: T;
}

interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: NativeEvent<unknown>) => void): () => void;
}

declare global {
  interface Window {
    __KESTRALUNE__?: NativeBridge;
  }
}

// Events the core emits.
export const Events = {
  scanProgress: "scan-progress",
  ledgerTick: "kestralune-ledger-tick",
  telemetryTick: "kestralune-telemetry-tick",
  exportProgress: "export-progress",
  windowCloseRequested: "window-close-requested",
  dragOver: "window-drag-over",
  dragLeave: "window-drag-leave",
  dragDrop: "window-drag-drop",
  updateDownload: "update-download-progress",
} as const;

export interface DropPosition {
  x: number;
  y: number;
}
export interface DragOverPayload {
  position: DropPosition;
}
export interface DragDropPayload {
  paths: string[];
  position: DropPosition;
}

function bridge(): NativeBridge {
  const b = window.__KESTRALUNE__;
  if (!b) throw new Error("the native bridge is not available (the page runs outside the application)");
  return b;
}

export function isNative(): boolean {
  return window.__KESTRALUNE__ !== undefined;
}

// A command of the core. Resolves with its JSON answer; rejects with its error text.
export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

// A command that answers raw bytes (for example a WAV file).
export async function invokeBytes(cmd: string, args?: Record<string, unknown>): Promise<Uint8Array> {
  const answer = await bridge().invoke(cmd, args);
  if (!(answer instanceof Uint8Array)) throw new Error(`command ${cmd} did not answer bytes`);
  return answer;
}

export type Unlisten = () => void;

// Calls handler with the payload of every event of that name until unlisten is called.
export function listen<T>(event: string, handler: (payload: T, name: string) => void): Unlisten {
  return bridge().listen(event, (e) => handler(e.payload as T, e.event));
}

// Window operations for the page's own title bar.
export const appWindow = {
  minimize: () => invoke<null>("plugin:window|minimize"),
  maximize: () => invoke<null>("plugin:window|maximize"),
  toggleMaximize: () => invoke<null>("plugin:window|toggle_maximize"),
  isMaximized: () => invoke<boolean>("plugin:window|is_maximized"),
  // A close request: while a scan runs the core keeps the window open and emits
  // "window-close-requested" instead.
  close: () => invoke<null>("plugin:window|close"),
  startDragging: () => invoke<null>("plugin:window|start_dragging"),
};

export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}
export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}
export type MessageKind = "info" | "warning" | "error";

export const dialog = {
  // Resolves when the box is closed.
  message: (message: string, options: { title?: string; kind?: MessageKind } = {}) =>
    invoke<null>("plugin:dialog|message", { message, ...options }),
  // A yes/no question: true for yes.
  ask: (message: string, options: { title?: string; kind?: MessageKind } = {}) =>
    invoke<boolean>("plugin:dialog|ask", { message, ...options }),
  // null when cancelled; one path, or a list with `multiple`.
  open: (options: OpenDialogOptions = {}) =>
    invoke<string | string[] | null>("plugin:dialog|open", { ...options }),
  save: (options: SaveDialogOptions = {}) => invoke<string | null>("plugin:dialog|save", { ...options }),
};

export const processControl = {
  exit: (code = 0) => invoke<null>("plugin:process|exit", { code }),
  relaunch: () => invoke<null>("plugin:process|restart"),
};

// A newer release than the running build, as the update service offers it.
export interface UpdateInfo {
  currentVersion: string;
  version: string;
  body: string | null; // release notes
  date: string | null;
}

// The download's reports: Started once (contentLength absent when the size is unknown),
// Progress per piece received, Finished when every byte is in (signature check and install follow).
export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export const updater = {
  // null when this build is the newest.
  check: () => invoke<UpdateInfo | null>("plugin:updater|check"),
  // Downloads, verifies and installs the update the latest check offered. Every report
  // reaches onEvent before the promise settles; it rejects with the service's text.
  // Restart afterwards with processControl.relaunch().
  downloadAndInstall: async (onEvent?: (e: DownloadEvent) => void): Promise<void> => {
    const stop = listen<DownloadEvent>(Events.updateDownload, (e) => onEvent?.(e));
    try {
      await invoke<null>("plugin:updater|download_and_install");
    } finally {
      stop();
    }
  },
};
