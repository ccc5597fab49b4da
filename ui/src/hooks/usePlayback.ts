// Which file the player bar plays. Clicking the playing file again closes the bar.
import { useCallback, useState } from "react";

export interface PlayingFile {
  path: string;
  title: string;
  artist: string;
}

const NONE: PlayingFile = { path: "", title: "", artist: "" };

export function usePlayback() {
  const [playing, setPlaying] = useState<PlayingFile>(NONE);
  const handlePlayFile = useCallback((path: string, title: string, artist: string) => {
    setPlaying((p) => (p.path === path ? NONE : { path, title, artist }));
  }, []);
  const stopPlayback = useCallback(() => setPlaying(NONE), []);
  return { playingPath: playing.path, playingTitle: playing.title, playingArtist: playing.artist, handlePlayFile, stopPlayback };
}
