// The records the core sends and takes, in the shapes of its JSON answers and events.

export interface ScanSettings {
  similarityThreshold: number;
  minMatchingTokens: number;
  maxDurationDifferencePct: number;
  minDurationSeconds: number;
  maxThreads: number;
  includedFormats: string[];
  maxDurationSeconds: number;
  tokenCap: number;
  peaksPerFrame: number;
  peakMinMagnitude: number;
  silenceThreshold: number;
}

export interface DuplicateFileInfo {
  filePath: string;
  fileName: string;
  fileSize: number;
  // Floats that were not finite arrive as null.
  duration: number | null;
  format: string;
  bitrate: number;
  title: string;
  artist: string;
  album: string;
  year: string;
  trackNumber: string;
  genre: string;
  albumArtist: string;
  hasArtwork: boolean;
  similarityToPivot: number | null;
  isSelectedForDeletion: boolean;
  lastModified: number;
  rmsLoudness: number | null;
  waveformPeaks: string;
}

export interface DuplicateGroup {
  files: DuplicateFileInfo[];
}

export type FileStatus = "Healthy" | "Duplicate" | "Exact Duplicate" | "Corrupted";

export interface ScannedFileInfo {
  filePath: string;
  format: string;
  fileSize: number;
  bitrate: number;
  duration: number | null;
  lastModified: number;
  status: FileStatus;
}

export interface ExactDuplicateGroup {
  hash: string;
  files: ScannedFileInfo[];
}

export interface ScanResult {
  duplicateGroups: DuplicateGroup[];
  exactDuplicateGroups: ExactDuplicateGroup[];
  scannedFiles: ScannedFileInfo[];
  executionVelocity: number | null;
}

export type ScanPhase = "ScanningDirectories" | "Fingerprinting" | "Comparing" | "Completed" | "Cancelled";

export interface ScanProgress {
  phase: ScanPhase;
  totalFiles: number;
  filesProcessed: number;
  currentFile: string;
  groupsFound: number;
}

// get_scan_status's answer while a scan runs (null when none does).
export interface ScanStatus {
  paused: boolean;
  quickScan: boolean;
  deepScan: boolean;
  elapsedMs: number;
  progress: ScanProgress | null;
}

export interface LedgerTick {
  filename: string;
  ext: string;
  ms: number;
  size_kb: number | null;
}

export interface SystemThreads {
  totalThreads: number;
  optimalDefault: number;
}

export interface StartScanArgs {
  directories: string[];
  settings: ScanSettings;
  quickScan: boolean;
  deepScan: boolean;
  aiScan: boolean;
}
