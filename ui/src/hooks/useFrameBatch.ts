import { useCallback, useEffect, useRef } from "react";
import { nextFrame } from "./nextFrame";

// Collects values that may arrive thousands of times a second and hands them over once
// per animation frame, in arrival order. `flush` hands over what is waiting now.
export function useFrameBatch<T>(apply: (batch: T[]) => void): { push: (v: T) => void; flush: () => void } {
  const queue = useRef<T[]>([]);
  const cancel = useRef<(() => void) | null>(null);
  const applyRef = useRef(apply);
  applyRef.current = apply;

  const flush = useCallback(() => {
    cancel.current?.();
    cancel.current = null;
    const batch = queue.current;
    queue.current = [];
    if (batch.length > 0) applyRef.current(batch);
  }, []);

  const push = useCallback((v: T) => {
    queue.current.push(v);
    if (cancel.current === null) cancel.current = nextFrame(flush);
  }, [flush]);

  useEffect(
    () => () => {
      cancel.current?.();
      queue.current = [];
    },
    [],
  );
  return { push, flush };
}
