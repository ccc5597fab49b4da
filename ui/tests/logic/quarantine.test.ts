import { describe, expect, test } from "vitest";
import type { DuplicateGroup } from "../../src/api/types";
import type { QuarantineFileArgs } from "../../src/api/vault";
import { pruneGroups, runQuarantine, sourceDirFor, tagTransferFor, type QuarantineDeps } from "../../src/logic/quarantine";
import { group, member } from "./helpers";

const sel = (filePath: string, over = {}) => member({ filePath, isSelectedForDeletion: true, ...over });
const keep = (filePath: string, over = {}) => member({ filePath, isSelectedForDeletion: false, ...over });
// Tag richness: a bare member scores 0, a full one 8.
const bare = { title: "", artist: "", album: "", year: "", trackNumber: "", genre: "", albumArtist: "", hasArtwork: false };
const rich = { title: "Real Title", artist: "A", album: "B", year: "1999", trackNumber: "3", genre: "Rock", albumArtist: "A", hasArtwork: true };

// A run with recording stand-ins for the commands, dialogs and console.
function harness(groups: DuplicateGroup[], over: Partial<QuarantineDeps> = {}) {
  const rec = {
    messages: [] as string[], scrolled: [] as number[], picks: 0, stored: [] as string[],
    tags: [] as string[][], moves: [] as QuarantineFileArgs[], logs: [] as string[], errors: [] as string[],
    groups,
  };
  const deps: QuarantineDeps = {
    groups, folders: ["/music/", "/other"], quarantineDir: "/vault", transferTags: true, linkType: "Auto",
    message: async (t) => void rec.messages.push(t),
    scrollToGroup: (i) => void rec.scrolled.push(i),
    pickVault: async () => (rec.picks++, "/picked"),
    storeVault: (d) => void rec.stored.push(d),
    copyTags: async (s, d) => void rec.tags.push([s, d]),
    quarantine: async (a) => void rec.moves.push(a),
    setGroups: (fn) => void (rec.groups = fn(rec.groups)),
    log: { log: (...a: unknown[]) => void rec.logs.push(a.join(" ")), error: (...a: unknown[]) => void rec.errors.push(String(a[0])) },
    ...over,
  };
  return { rec, run: () => runQuarantine(deps) };
}

describe("quarantine run", () => {
  test("a group with every member selected stops the run before anything moves, and scrolls to it", async () => {
    const { rec, run } = harness([group(keep("/music/a.mp3"), sel("/music/b.mp3")), group(sel("/music/c.mp3"), sel("/music/d.mp3"))]);
    expect(await run()).toBeNull();
    expect(rec.messages).toEqual(["Group #2 has all files selected for deletion. You must choose at least one survivor song to keep."]);
    expect(rec.scrolled).toEqual([1]);
    expect(rec.moves).toEqual([]);
    expect(rec.tags).toEqual([]);
  });

  test("without a vault folder the picker asks; cancelled, nothing moves and nothing is stored", async () => {
    const { rec, run } = harness([group(keep("/music/a.mp3"), sel("/music/b.mp3"))], { quarantineDir: "", pickVault: async () => "" });
    expect(await run()).toBeNull();
    expect(rec.stored).toEqual([]);
    expect(rec.moves).toEqual([]);
    expect(rec.messages).toEqual([]);

    const picked = harness([group(keep("/music/a.mp3"), sel("/music/b.mp3"))], { quarantineDir: "" });
    await picked.run();
    expect(picked.rec.stored).toEqual(["/picked"]);
    expect(picked.rec.moves.map((m) => m.quarantineDir)).toEqual(["/picked"]);
  });

  test("nothing selected ends silently; a failing picker ends with its console line", async () => {
    const none = harness([group(keep("/music/a.mp3"), keep("/music/b.mp3"))]);
    expect(await none.run()).toBeNull();
    expect(none.rec.messages).toEqual([]);
    const broken = harness([group(keep("/music/a.mp3"), sel("/music/b.mp3"))], {
      quarantineDir: "", pickVault: async () => { throw "no portal"; },
    });
    expect(await broken.run()).toBeNull();
    expect(broken.rec.errors).toEqual(["Quarantine picker error:"]);
  });

  test("each selected member is sent in order with its folder and retained path; failures are counted", async () => {
    const groups = [
      group(sel("/music/x/1.mp3"), keep("/music/x/2.mp3"), sel("/elsewhere/3.mp3")),
      group(keep("/other/4.flac"), sel("/Music/5.flac")),
    ];
    const { rec, run } = harness(groups, {
      transferTags: false,
      quarantine: async (a) => {
        rec.moves.push(a);
        if (a.filePath === "/elsewhere/3.mp3") throw "Source file does not exist: /elsewhere/3.mp3";
      },
    });
    expect(await run()).toEqual({ moved: ["/music/x/1.mp3", "/Music/5.flac"], failures: 1 });
    expect(rec.moves).toEqual([
      { filePath: "/music/x/1.mp3", quarantineDir: "/vault", sourceDir: "/music/", originalRetainedPath: "/music/x/2.mp3", linkType: "Auto" },
      { filePath: "/elsewhere/3.mp3", quarantineDir: "/vault", sourceDir: "", originalRetainedPath: "/music/x/2.mp3", linkType: "Auto" },
      // A different letter case is no prefix.
      { filePath: "/Music/5.flac", quarantineDir: "/vault", sourceDir: "", originalRetainedPath: "/other/4.flac", linkType: "Auto" },
    ]);
    expect(rec.errors).toEqual(["Failed to quarantine /elsewhere/3.mp3"]);
    expect(rec.messages).toEqual(["Quarantine Complete:\nSuccessfully relocated 2 file(s) to quarantine folder.\nFailures: 1"]);
    // Group 1 keeps its survivor and the file that failed; group 2 is down to one member and goes.
    expect(rec.groups.map((g) => g.files.map((f) => f.filePath))).toEqual([["/music/x/2.mp3", "/elsewhere/3.mp3"]]);
    expect(rec.groups[0].files[1].isSelectedForDeletion).toBe(true);
  });

  test("tags go from the richest selected member to the survivor before the moves, a failed copy does not stop them", async () => {
    const groups = [
      group(keep("/music/keep.mp3", bare), sel("/music/some.mp3", { ...bare, artist: "A" }), sel("/music/full.mp3", rich)),
      group(keep("/music/k2.mp3", rich), sel("/music/s2.mp3", rich)), // equal scores: no copy
    ];
    const order: string[] = [];
    const { rec, run } = harness(groups, {
      copyTags: async (s, d) => { order.push(`tags ${s}>${d}`); throw "read-only"; },
      quarantine: async (a) => void order.push(`move ${a.filePath}`),
    });
    await run();
    expect(order).toEqual(["tags /music/full.mp3>/music/keep.mp3", "move /music/some.mp3", "move /music/full.mp3", "move /music/s2.mp3"]);
    expect(rec.logs).toEqual(["[TAG_SYNC] Transferring tags from /music/full.mp3 to /music/keep.mp3 (score 8 > 0)"]);
    expect(rec.errors).toEqual(["Failed to transfer tags for group"]);
  });
});

describe("quarantine pieces", () => {
  test("the first of equally rich selected members is the source", () => {
    const t = tagTransferFor(group(keep("/k", bare), sel("/a", rich), sel("/b", rich)));
    expect(t).toEqual({ source: "/a", destination: "/k", sourceScore: 8, destinationScore: 0 });
    expect(tagTransferFor(group(sel("/a", rich), sel("/b")))).toBeNull();
  });

  test("the source folder is the first listed folder that is a text prefix", () => {
    expect(sourceDirFor("/music/a/b.mp3", ["/mus", "/music"])).toBe("/mus");
    expect(sourceDirFor("/music/a/b.mp3", [])).toBe("");
  });

  test("groups lose their moved members and go below two", () => {
    const gs = [group(keep("/a"), sel("/b")), group(keep("/c"), sel("/d"), sel("/e"))];
    expect(pruneGroups(gs, new Set(["/b", "/d"])).map((g) => g.files.map((f) => f.filePath))).toEqual([["/c", "/e"]]);
  });
});
