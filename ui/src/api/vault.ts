// The vault's commands and its export events: quarantine, tag transfer, the vault's
// records, restore, clean-up and folder export.
import { Events, invoke, listen, type Unlisten } from "../bridge";

export interface QuarantinedFileInfo {
  originalPath: string;
  quarantinedPath: string;
  fileName: string;
  fileSize: number; // 0 when the vault file is missing
}

export type ExportPhase = "scanning" | "copying" | "complete" | "completed";

export interface ExportProgress {
  filesCopied: number;
  totalFiles: number;
  currentFile: string;
  phase: ExportPhase | string;
}

export type StructureMode = "immediate" | "full" | "flat";

export interface QuarantineFileArgs {
  filePath: string;
  quarantineDir: string;
  sourceDir: string;
  originalRetainedPath: string;
  linkType: string;
}

export const quarantineFile = (args: QuarantineFileArgs) => invoke<null>("quarantine_file", { ...args });

export const copyMetadataTags = (srcPath: string, destPath: string) =>
  invoke<null>("copy_metadata_tags", { srcPath, destPath });

export const getQuarantinedFiles = () => invoke<QuarantinedFileInfo[]>("get_quarantined_files");

export const restoreQuarantinedFile = (originalPath: string) => invoke<null>("restore_quarantined_file", { originalPath });

export const clearQuarantineDatabaseRecords = () => invoke<null>("clear_quarantine_database_records");

export const exportDirectory = (sourceDir: string, targetDir: string, structureMode: StructureMode) =>
  invoke<null>("export_directory", { sourceDir, targetDir, structureMode });

export const onExportProgress = (fn: (p: ExportProgress) => void): Unlisten => listen<ExportProgress>(Events.exportProgress, fn);
