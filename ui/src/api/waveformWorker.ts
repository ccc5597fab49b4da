// Parses a waveform analysis's text off the page's thread: the pieces come in as they
// arrive, the overview goes back as soon as its part is in, the whole analysis at the end.
import { previewText, toWaveform, type Waveform } from "../logic/waveform";

const pieces: string[] = [];
let head = "";
let previewed = false;

const arrays = (w: Waveform) => w.levels.map((l) => l.data.buffer as ArrayBuffer);

self.onmessage = (e: MessageEvent<{ piece?: string; end?: boolean }>) => {
  try {
    if (typeof e.data.piece === "string") {
      pieces.push(e.data.piece);
      if (!previewed) {
        head += e.data.piece;
        const text = previewText(head);
        if (text !== null) {
          previewed = true;
          head = "";
          const w = toWaveform(JSON.parse(text));
          (self as unknown as Worker).postMessage({ preview: w }, arrays(w));
        }
      }
    }
    if (e.data.end) {
      const w = toWaveform(JSON.parse(pieces.join("")));
      pieces.length = 0;
      (self as unknown as Worker).postMessage({ done: w }, arrays(w));
    }
  } catch (err) {
    (self as unknown as Worker).postMessage({ error: String(err) });
  }
};
