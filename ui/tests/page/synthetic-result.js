// window.__syntheticResult(groups, files): a start_scan answer of the given size, built
// in the page: every member with tags and a 300-point envelope, every file scanned.
window.__syntheticResult = (groupCount, filesPerGroup) => {
  const envelopes = Array.from({ length: 64 }, (_, seed) => {
    const v = [];
    for (let i = 0; i < 300; i++) v.push((0.15 + 0.85 * Math.abs(Math.sin(seed * 0.7 + i * 0.05) * Math.cos(i * 0.013 + seed))).toFixed(4));
    return v.join(",");
  });
  const formats = ["FLAC", "MP3", "MP3", "M4A", "OGG", "WAV"];
  const duplicateGroups = [];
  const scannedFiles = [];
  for (let g = 0; g < groupCount; g++) {
    const files = [];
    for (let f = 0; f < filesPerGroup; f++) {
      const format = formats[f % formats.length];
      const filePath = `/music/Artist ${g % 97}/Album ${g % 13}/${String(f + 1).padStart(2, "0")} Track ${g}.${format.toLowerCase()}`;
      files.push({
        filePath, fileName: filePath.split("/").pop(), fileSize: 3_000_000 + ((g * 7919 + f * 104729) % 9_000_000),
        duration: 120 + (g % 240), format, bitrate: format === "FLAC" ? 900 : 128 + 64 * (f % 4),
        title: `Track ${g}`, artist: `Artist ${g % 97}`, album: `Album ${g % 13}`, year: "2001", trackNumber: String(f + 1),
        genre: "Rock", albumArtist: "", hasArtwork: f % 2 === 0, similarityToPivot: f === 0 ? 100 : 90 + (f % 10),
        isSelectedForDeletion: f !== 0, lastModified: 1_600_000_000_000 + g * 1000 + f, rmsLoudness: 0.05 + (f % 5) * 0.07,
        waveformPeaks: envelopes[(g * 7 + f) % 64],
      });
      scannedFiles.push({ filePath, format, fileSize: 1, bitrate: 320, duration: 200, lastModified: 0, status: "Duplicate" });
    }
    duplicateGroups.push({ files });
  }
  return { duplicateGroups, exactDuplicateGroups: [], scannedFiles, executionVelocity: 1000.0 };
};
