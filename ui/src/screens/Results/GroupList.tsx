import { useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { ScrollParent } from "../../components/ScrollParent";
import { useWideScreen } from "../../hooks/useWideScreen";
import type { GroupEntry } from "../../logic/groups";
import { GroupHead, MemberRow } from "./GroupRows";

interface Props {
  entries: GroupEntry[];
  toggleSelection: (groupIndex: number, fileIndex: number) => void;
  protectAlbumIntegrity: boolean;
  folderCounts: Map<string, number>;
  themeKey: string;
  onPlayFile: (path: string, title: string, artist: string) => void;
  activePlayingPath: string;
}

// Asks the results list to bring a group's card to the middle of the view (the card may
// not exist yet: only the rows near the screen do).
export const SCROLL_TO_GROUP = "kestralune-scroll-to-group";
export function scrollToGroup(index: number) {
  window.dispatchEvent(new CustomEvent<number>(SCROLL_TO_GROUP, { detail: index }));
}

// The heights the style sheet gives each part of a card (its top border included in the
// head, its bottom border and the gap below it in the last member row).
const HEAD = 1 + 44;
const ROW_NARROW = 184;
const ROW_WIDE = 104;
const CARD_END = 1 + 14;

// A card is laid out as its head and one row per member, so scrolling adds a row at a
// time, never a whole group at once.
type Row = { entry: GroupEntry; fileIndex: number }; // fileIndex -1: the head

// The accent colour of the current theme, read once per theme (after the shell has put
// the theme's class on the body).
function useWaveColour(themeKey: string): string {
  const read = () => getComputedStyle(document.body).getPropertyValue("--neon-cyan").trim() || "#00f0ff";
  const [colour, setColour] = useState(read);
  useEffect(() => setColour(read()), [themeKey]);
  return colour;
}

// Only the rows on screen (and a few around them) exist; the rest is empty space of the
// right height in the tab's scrolling content. Every row has a fixed height, so nothing
// is measured while scrolling.
export function GroupList({ entries, toggleSelection, protectAlbumIntegrity, folderCounts, themeKey, onPlayFile, activePlayingPath }: Props) {
  const scrollRef = useContext(ScrollParent);
  const listRef = useRef<HTMLDivElement>(null);
  const [offset, setOffset] = useState(0);
  const wide = useWideScreen();
  const colour = useWaveColour(themeKey);

  const rows = useMemo(() => {
    const out: Row[] = [];
    for (const entry of entries) {
      out.push({ entry, fileIndex: -1 });
      for (let i = 0; i < entry.group.files.length; i++) out.push({ entry, fileIndex: i });
    }
    return out;
  }, [entries]);

  // Where the list starts inside the scrolling content (the status panel above it can fold).
  useLayoutEffect(() => {
    const scroller = scrollRef.current;
    const list = listRef.current;
    if (!scroller || !list) return;
    // Layout positions, not the screen's: an animation's transform must not move the rows.
    const measure = () => {
      let top = 0;
      for (let el: HTMLElement | null = list; el && el !== scroller; el = el.offsetParent as HTMLElement | null) top += el.offsetTop;
      setOffset((old) => (old === top ? old : top));
    };
    measure();
    const ro = new ResizeObserver(measure);
    for (let el = list.previousElementSibling; el; el = el.previousElementSibling) ro.observe(el);
    if (list.parentElement?.parentElement) ro.observe(list.parentElement.parentElement);
    return () => ro.disconnect();
  }, [scrollRef]);

  const rowHeight = wide ? ROW_WIDE : ROW_NARROW;
  // Stable callbacks: the list's row positions are computed again only when they change.
  const estimateSize = useCallback(
    (i: number) => {
      const r = rows[i];
      if (r.fileIndex < 0) return HEAD;
      return r.fileIndex === r.entry.group.files.length - 1 ? rowHeight + CARD_END : rowHeight;
    },
    [rows, rowHeight],
  );
  const getItemKey = useCallback((i: number) => {
    const r = rows[i];
    return r.fileIndex < 0 ? `g${r.entry.index}` : `${r.entry.index}:${r.fileIndex}`;
  }, [rows]);
  const getScrollElement = useCallback(() => scrollRef.current, [scrollRef]);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement,
    estimateSize,
    getItemKey,
    overscan: 4,
    scrollMargin: offset,
  });
  useEffect(() => virtualizer.measure(), [virtualizer, rowHeight]);

  useEffect(() => {
    const onScroll = (e: Event) => {
      const at = rows.findIndex((r) => r.fileIndex < 0 && r.entry.index === (e as CustomEvent<number>).detail);
      if (at >= 0) virtualizer.scrollToIndex(at, { align: "center", behavior: "smooth" });
    };
    window.addEventListener(SCROLL_TO_GROUP, onScroll);
    return () => window.removeEventListener(SCROLL_TO_GROUP, onScroll);
  }, [rows, virtualizer]);

  return (
    <div ref={listRef} id="group-list" className="group-list" style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
      {virtualizer.getVirtualItems().map((item) => {
        const { entry, fileIndex } = rows[item.index];
        return (
          <div
            key={item.key}
            className="group-slot"
            style={{ position: "absolute", top: 0, left: 0, right: 0, height: item.size, transform: `translateY(${item.start - offset}px)` }}
          >
            {fileIndex < 0 ? (
              <GroupHead group={entry.group} index={entry.index} />
            ) : (
              <MemberRow
                group={entry.group}
                index={entry.index}
                fileIndex={fileIndex}
                toggleSelection={toggleSelection}
                protectAlbumIntegrity={protectAlbumIntegrity}
                folderCounts={folderCounts}
                wide={wide}
                waveColour={colour}
                onPlayFile={onPlayFile}
                playing={activePlayingPath === entry.group.files[fileIndex].filePath}
              />
            )}
          </div>
        );
      })}
    </div>
  );
}
