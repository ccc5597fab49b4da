// The native player's commands and the waveform analysis.
import { invoke, invokeInPieces } from "../bridge";
import { toWaveform, type RawWaveform, type Waveform } from "../logic/waveform";

// Answers the probed duration in seconds.
export const playAudio = (filePath: string) => invoke<number>("play_audio_native", { filePath });
export const pauseAudio = (pause: boolean) => invoke<null>("pause_audio_native", { pause });
// Answers the position reached in seconds.
export const seekAudio = (timeSeconds: number, pause: boolean) => invoke<number>("seek_audio_native", { timeSeconds, pause });
export const setAudioVolume = (volume: number) => invoke<null>("set_audio_volume_native", { volume });
export const isAudioFinished = () => invoke<boolean>("is_audio_finished_native");
export const getAudioAmplitude = () => invoke<number>("get_audio_amplitude_native");

// The analysis of a file: tens of megabytes of text for a few minutes of audio, parsed in
// a worker while it arrives. onPreview gets the display peaks and the coarsest level
// first, as soon as they are in.
export function getWaveformAnalysis(filePath: string, onPreview?: (w: Waveform) => void): Promise<Waveform> {
  const worker = new Worker(new URL("./waveformWorker.ts", import.meta.url), { type: "module" });
  return new Promise<Waveform>((resolve, reject) => {
    let settled = false;
    const finish = (fn: () => void) => {
      if (settled) return;
      settled = true;
      worker.terminate();
      fn();
    };
    worker.onmessage = (e: MessageEvent<{ preview?: Waveform; done?: Waveform; error?: string }>) => {
      if (e.data.preview && !settled) onPreview?.(e.data.preview);
      if (e.data.done) finish(() => resolve(e.data.done!));
      if (e.data.error) finish(() => reject(e.data.error));
    };
    worker.onerror = (e) => finish(() => reject(e.message || "the waveform could not be read"));
    invokeInPieces("get_waveform_analysis", { filePath }, (piece) => worker.postMessage({ piece })).then(
      (whole) => {
        if (whole === null) worker.postMessage({ end: true });
        else finish(() => resolve(toWaveform(whole as RawWaveform)));
      },
      (err) => finish(() => reject(err)),
    );
  });
}
