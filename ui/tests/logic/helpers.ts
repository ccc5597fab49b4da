import type { DuplicateFileInfo, DuplicateGroup } from "../../src/api/types";

// A member with plain values; tests set only what their case is about.
export function member(over: Partial<DuplicateFileInfo> = {}): DuplicateFileInfo {
  const filePath = over.filePath ?? "/music/a/song.mp3";
  return {
    filePath,
    fileName: filePath.split(/[\\/]/).pop() ?? filePath,
    fileSize: 5_000_000,
    duration: 180,
    format: "MP3",
    bitrate: 192,
    title: "Song",
    artist: "Artist",
    album: "Album",
    year: "2001",
    trackNumber: "",
    genre: "",
    albumArtist: "",
    hasArtwork: false,
    similarityToPivot: 100,
    isSelectedForDeletion: false,
    lastModified: 1_700_000_000_000,
    rmsLoudness: 0.2,
    waveformPeaks: "",
    ...over,
  };
}

export const group = (...files: DuplicateFileInfo[]): DuplicateGroup => ({ files });

export class MemoryStorage {
  items = new Map<string, string>();
  constructor(init: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(init)) this.items.set(k, v);
  }
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
}

export const MB = 1048576;
