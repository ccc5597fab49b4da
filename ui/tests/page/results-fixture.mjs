// Small scan answers for the page tests of the results, the quarantine and the player.
export const QUIET = { kestralune_hide_sys_requirements: "true", kestralune_tutorial_done: "true" };

const BARE = { title: "", artist: "", album: "", year: "", trackNumber: "", genre: "", albumArtist: "", hasArtwork: false };
const RICH = { title: "Real Title", artist: "Band", album: "Record", year: "1999", trackNumber: "3", genre: "Rock", albumArtist: "Band", hasArtwork: true };

export function memberOf(filePath, similarityToPivot, tags = {}) {
  const fileName = filePath.split("/").pop();
  return {
    filePath, fileName, fileSize: 4_000_000, duration: 120, format: fileName.split(".").pop().toUpperCase(), bitrate: 320,
    title: "Song", artist: "Artist", album: "Album", year: "2001", trackNumber: "", genre: "", albumArtist: "",
    hasArtwork: false, similarityToPivot, isSelectedForDeletion: false, lastModified: 1_700_000_000_000,
    rmsLoudness: 0.2, waveformPeaks: "", ...tags,
  };
}
export const bare = BARE;
export const rich = RICH;

export const answerOf = (groups) => ({
  duplicateGroups: groups.map((files) => ({ files })),
  exactDuplicateGroups: [],
  scannedFiles: groups.flat().map((m) => ({ filePath: m.filePath, format: m.format, fileSize: m.fileSize, bitrate: 320, duration: 120, lastModified: 0, status: "Duplicate" })),
  executionVelocity: 10.0,
});

// A page showing the results of the given groups (the default rule keeps each group's
// most similar member and selects the rest).
export async function resultsPage(pages, groups, { storage = {}, setup = null, viewport = { width: 1100, height: 1600 } } = {}) {
  const page = await pages.open({
    storage: { ...QUIET, ...storage },
    setup: (s) => {
      window.__fake.hold("start_scan");
      for (const [cmd, value] of Object.entries(s)) window.__fake.answer(cmd, value);
    },
    setupArg: setup ?? {},
    viewport, // by default tall: every row of these small results on screen
  });
  await page.deliver("window-drag-drop", { paths: ["/music/"], position: { x: 0, y: 0 } });
  await page.waitForSelector("#launch-scan:not([disabled])");
  await page.click("#launch-scan");
  await page.evaluate((a) => window.__fake.release("start_scan", { value: a }), answerOf(groups));
  await page.waitForSelector("#group-box-0");
  await page.tick(20);
  return page;
}

// The tick boxes of the rows on screen, by file name.
export const ticks = (page) =>
  page.$$eval(".member", (rows) => rows.map((r) => (r.querySelector(".member-check").checked ? "*" : "") + r.querySelector(".member-path").textContent.split("/").pop()));
export const tick = (page, fileName) => page.click(`.member-check[aria-label="Select ${fileName}"]`);
