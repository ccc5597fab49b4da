import { useCallback, useEffect, useRef } from "react";
import { nextFrame } from "./nextFrame";

// Collects values that may arrive thousands of times a second and hands them over once
// per animation frame, in arrival order. `drop` discards what is still waiting.
export function useFrameBatch<T>(apply: (batch: T[]) => void): { push: (v: T) => void; drop: () => void } {
  const queue = useRef<T[]>([]);
  const cancel = useRef<(() => void) | null>(null);
  const applyRef = useRef(apply);
  applyRef.current = apply;

  const drop = useCallback(() => {
    queue.current = [];
    cancel.current?.();
    cancel.current = null;
  }, []);

  const push = useCallback((v: T) => {
    queue.current.push(v);
    if (cancel.current !== null) return;
    cancel.current = nextFrame(() => {
      cancel.current = null;
      const batch = queue.current;
      queue.current = [];
      if (batch.length > 0) applyRef.current(batch);
    });
  }, []);

  useEffect(() => drop, [drop]);
  return { push, drop };
}
