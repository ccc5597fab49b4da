// Typed subscriptions to the events the page listens to. Each returns its unlisten.
import { Events, listen, type DragDropPayload, type DragOverPayload, type Unlisten } from "../bridge";
import type { LedgerTick, ScanProgress } from "./types";

export const onScanProgress = (fn: (p: ScanProgress) => void): Unlisten => listen<ScanProgress>(Events.scanProgress, fn);

export const onLedgerTick = (fn: (t: LedgerTick) => void): Unlisten => listen<LedgerTick>(Events.ledgerTick, fn);

// The core kept the window open because a scan runs.
export const onWindowCloseRequested = (fn: () => void): Unlisten => listen<null>(Events.windowCloseRequested, () => fn());

export const onDragOver = (fn: (p: DragOverPayload) => void): Unlisten => listen<DragOverPayload>(Events.dragOver, fn);
export const onDragLeave = (fn: () => void): Unlisten => listen<null>(Events.dragLeave, () => fn());
export const onDragDrop = (fn: (p: DragDropPayload) => void): Unlisten => listen<DragDropPayload>(Events.dragDrop, fn);
