// Runs fn at the next animation frame, or after 100 ms if no frame comes (a hidden or
// minimised window gets none, and some web views under a virtual display paint rarely):
// what the page holds stays current either way. Returns a cancel function.
const FALLBACK_MS = 100;

export function nextFrame(fn: () => void): () => void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    fn();
  };
  const frame = requestAnimationFrame(run);
  const timer = setTimeout(run, FALLBACK_MS);
  return () => {
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
