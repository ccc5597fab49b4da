// Canvases for the members' envelopes, handed from rows that scroll out of view to rows
// that scroll in, so a long results list never creates more than it shows at once.
const free: HTMLCanvasElement[] = [];
let created = 0;

export function acquireCanvas(width: number, height: number): HTMLCanvasElement {
  const c = free.pop() ?? (created++, document.createElement("canvas"));
  if (c.width !== width) c.width = width;
  if (c.height !== height) c.height = height;
  return c;
}

export function releaseCanvas(c: HTMLCanvasElement): void {
  c.remove();
  free.push(c);
}

// How many canvases exist, in use or free.
export const canvasesCreated = () => created;
