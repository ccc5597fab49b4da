// Typed wrappers of the core's commands that the page sends. Each resolves with the
// command's JSON answer and rejects with the core's error text.
import { invoke } from "../bridge";
import type { ScanResult, ScanStatus, StartScanArgs, SystemThreads } from "./types";

export const getSystemThreads = () => invoke<SystemThreads>("get_system_threads");

// True once after the fingerprint cache was rebuilt at start-up.
export const checkCacheRebuilt = () => invoke<boolean>("check_cache_rebuilt");

export const openUrl = (url: string) => invoke<null>("open_url", { url });

// The whole text of a file (a saved scan log).
export const readJsonLog = (path: string) => invoke<string>("read_json_log", { path });

// Empties the fingerprint cache.
export const clearCache = () => invoke<null>("clear_cache");

// Answers when the scan has ended (also after a cancel) with everything it found.
export const startScan = (args: StartScanArgs) => invoke<ScanResult>("start_scan", { ...args });

// The scan that runs in the core, as far as it has told; null when none runs. A page
// that was reloaded during a scan finds it again through this.
export const getScanStatus = () => invoke<ScanStatus | null>("get_scan_status");

export const cancelScan = () => invoke<null>("cancel_scan");

export const pauseScan = (pause: boolean) => invoke<null>("pause_scan", { pause });

// Stops the running scan and ends the process; normally never answers.
export const exitApplicationGracefully = () => invoke<null>("exit_application_gracefully");
