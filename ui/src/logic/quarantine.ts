// The quarantine run: the survivor check, the vault folder, the tag transfer onto each
// group's survivor, the moves one by one, and the groups that are left.
import type { DuplicateFileInfo, DuplicateGroup } from "../api/types";
import type { QuarantineFileArgs } from "../api/vault";
import { tagRichnessScore } from "./members";

export interface JobItem {
  path: string;
  groupIndex: number;
  memberIndex: number;
}

// The first group (scan order) whose members are all selected; -1 when every group keeps one.
export function groupWithoutSurvivor(groups: DuplicateGroup[]): number {
  return groups.findIndex((g) => g.files.length > 0 && g.files.every((f) => f.isSelectedForDeletion));
}

export const noSurvivorMessage = (index: number) =>
  `Group #${index + 1} has all files selected for deletion. You must choose at least one survivor song to keep.`;

export function collectJob(groups: DuplicateGroup[]): JobItem[] {
  const job: JobItem[] = [];
  groups.forEach((g, gi) =>
    g.files.forEach((f, fi) => f.isSelectedForDeletion && job.push({ path: f.filePath, groupIndex: gi, memberIndex: fi })),
  );
  return job;
}

export interface TagTransfer {
  source: string;
  destination: string;
  sourceScore: number;
  destinationScore: number;
}

// For a group with selected and unselected members: the richest selected member's tags go
// to the first unselected member, when they are strictly richer.
export function tagTransferFor(g: DuplicateGroup): TagTransfer | null {
  const selected = g.files.filter((f) => f.isSelectedForDeletion);
  const kept = g.files.find((f) => !f.isSelectedForDeletion);
  if (selected.length === 0 || !kept) return null;
  let best: DuplicateFileInfo = selected[0];
  let bestScore = tagRichnessScore(best);
  for (const f of selected.slice(1)) {
    const s = tagRichnessScore(f);
    if (s > bestScore) [best, bestScore] = [f, s];
  }
  const keptScore = tagRichnessScore(kept);
  if (bestScore <= keptScore || best.filePath === kept.filePath) return null;
  return { source: best.filePath, destination: kept.filePath, sourceScore: bestScore, destinationScore: keptScore };
}

// The first workspace folder that is a plain text prefix of the path, else "".
export const sourceDirFor = (path: string, folders: string[]) => folders.find((d) => path.startsWith(d)) ?? "";

// Where the link left behind points: the group's first unselected member, else its first.
export function retainedPathFor(g: DuplicateGroup): string {
  return (g.files.find((f) => !f.isSelectedForDeletion) ?? g.files[0])?.filePath ?? "";
}

// The groups without the moved files; groups left with fewer than two members go.
export function pruneGroups(groups: DuplicateGroup[], moved: Set<string>): DuplicateGroup[] {
  return groups
    .map((g) => ({ ...g, files: g.files.filter((f) => !moved.has(f.filePath)) }))
    .filter((g) => g.files.length >= 2);
}

export const completeMessage = (moved: number, failures: number) =>
  `Quarantine Complete:\nSuccessfully relocated ${moved} file(s) to quarantine folder.\nFailures: ${failures}`;

export interface QuarantineDeps {
  groups: DuplicateGroup[];
  folders: string[];
  quarantineDir: string;
  transferTags: boolean;
  linkType: string;
  message: (text: string) => Promise<unknown>;
  scrollToGroup: (index: number) => void;
  // The picked folder; "" when the picker was cancelled.
  pickVault: () => Promise<string>;
  storeVault: (dir: string) => void;
  copyTags: (src: string, dest: string) => Promise<unknown>;
  quarantine: (args: QuarantineFileArgs) => Promise<unknown>;
  setGroups: (update: (groups: DuplicateGroup[]) => DuplicateGroup[]) => void;
  log: Pick<Console, "log" | "error">;
}

export interface QuarantineOutcome {
  moved: string[];
  failures: number;
}

// One quarantine run; null when it stopped before moving anything.
export async function runQuarantine(d: QuarantineDeps): Promise<QuarantineOutcome | null> {
  try {
    const stop = groupWithoutSurvivor(d.groups);
    if (stop >= 0) {
      d.scrollToGroup(stop);
      await d.message(noSurvivorMessage(stop));
      return null;
    }
    const job = collectJob(d.groups);
    if (job.length === 0) return null;
    let vault = d.quarantineDir;
    if (!vault) {
      vault = await d.pickVault();
      if (!vault) return null;
      d.storeVault(vault);
    }
    if (d.transferTags) {
      for (const g of d.groups) {
        const t = tagTransferFor(g);
        if (!t) continue;
        d.log.log(
          `[TAG_SYNC] Transferring tags from ${t.source} to ${t.destination} (score ${t.sourceScore} > ${t.destinationScore})`,
        );
        try {
          await d.copyTags(t.source, t.destination);
        } catch (e) {
          d.log.error("Failed to transfer tags for group", e);
        }
      }
    }
    const moved: string[] = [];
    let failures = 0;
    for (const item of job) {
      const g = d.groups[item.groupIndex];
      try {
        await d.quarantine({
          filePath: item.path,
          quarantineDir: vault,
          sourceDir: sourceDirFor(item.path, d.folders),
          originalRetainedPath: retainedPathFor(g),
          linkType: d.linkType,
        });
        moved.push(item.path);
      } catch (e) {
        d.log.error("Failed to quarantine " + item.path, e);
        failures++;
      }
    }
    const movedSet = new Set(moved);
    d.setGroups((gs) => pruneGroups(gs, movedSet));
    await d.message(completeMessage(moved.length, failures));
    return { moved, failures };
  } catch (e) {
    d.log.error("Quarantine picker error:", e);
    return null;
  }
}
