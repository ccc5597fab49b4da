import { useVirtualizer } from "@tanstack/react-virtual";
import { useRef, type ReactNode } from "react";

interface Props {
  id?: string;
  className: string;
  count: number;
  // Every row has this height (its gap included), so rows are placed unmeasured.
  rowHeight: number;
  overscan: number;
  rowClassName: string;
  rowKey: (index: number) => string | number;
  children: (index: number) => ReactNode;
}

// A list that scrolls inside its own box: only the rows on screen exist. Each row
// carries its index in data-index.
export function FixedHeightList(p: Props) {
  const boxRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: p.count,
    getScrollElement: () => boxRef.current,
    estimateSize: () => p.rowHeight,
    overscan: p.overscan,
  });
  return (
    <div ref={boxRef} id={p.id} className={p.className}>
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((item) => (
          <div
            key={p.rowKey(item.index)}
            role="row"
            className={p.rowClassName}
            data-index={item.index}
            style={{ position: "absolute", top: 0, left: 0, right: 0, height: p.rowHeight, transform: `translateY(${item.start}px)` }}
          >
            {p.children(item.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
