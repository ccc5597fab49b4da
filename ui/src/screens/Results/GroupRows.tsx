import { memo } from "react";
import type { DuplicateFileInfo, DuplicateGroup } from "../../api/types";
import { MiniWaveform } from "../../components/MiniWaveform";
import { formatMB, formatTrackTime } from "../../logic/format";
import {
  displayTitle, isAlbumProtected, isTagged, loudnessBadge, roleBadge, selectedBytes, showsArtist,
} from "../../logic/members";

export const noSurvivor = (g: DuplicateGroup) => g.files.length > 0 && g.files.every((f) => f.isSelectedForDeletion);

// The top of a group's card: its name, size, warning and what its selection frees.
export const GroupHead = memo(function GroupHead({ group, index }: { group: DuplicateGroup; index: number }) {
  const warn = noSurvivor(group);
  return (
    <header id={`group-box-${index}`} className={`group-head card-part ${warn ? "no-survivor" : ""}`}>
      <span className="group-name">GROUP #{index + 1}</span>
      <span className="group-count">{group.files.length} MATCHING FILES</span>
      {warn && <span className="group-warning">[ ⚠️ NO SURVIVOR SELECTED ]</span>}
      <span className="group-recovery">RECOVERY: {formatMB(selectedBytes(group.files))}</span>
    </header>
  );
});

interface RowProps {
  group: DuplicateGroup;
  index: number;
  fileIndex: number;
  toggleSelection: (groupIndex: number, fileIndex: number) => void;
  protectAlbumIntegrity: boolean;
  folderCounts: Map<string, number>;
  wide: boolean;
  waveColour: string;
  onPlayFile: (path: string, title: string, artist: string) => void;
  playing: boolean;
}

// One member of a group. Every text here comes from the user's files and is rendered as
// text, never as markup.
export const MemberRow = memo(function MemberRow({ group, index, fileIndex, toggleSelection, protectAlbumIntegrity, folderCounts, wide, waveColour, onPlayFile, playing }: RowProps) {
  const m: DuplicateFileInfo = group.files[fileIndex];
  const role = roleBadge(m, fileIndex, group);
  const loud = loudnessBadge(m.rmsLoudness);
  const last = fileIndex === group.files.length - 1;
  const wave = <MiniWaveform peaks={m.waveformPeaks} colour={waveColour} />;
  return (
    <div
      className={`member card-part ${last ? "card-bottom" : ""} ${m.isSelectedForDeletion ? "selected" : ""} ${wide ? "wide" : ""} ${noSurvivor(group) ? "no-survivor" : ""}`}
      data-group={index}
    >
      <input
        type="checkbox"
        className="member-check"
        aria-label={`Select ${m.fileName}`}
        checked={m.isSelectedForDeletion}
        onChange={() => toggleSelection(index, fileIndex)}
      />
      <button
        className={`member-play ${playing ? "playing" : ""}`}
        aria-label={playing ? `Stop ${m.fileName}` : `Play ${m.fileName}`}
        onClick={() => onPlayFile(m.filePath, m.title || m.fileName, m.artist)}
      >
        {playing ? "■" : "▶"}
      </button>
      <div className="member-main">
        <div className="member-title-line">
          <span className="member-title">{displayTitle(m)}</span>
          {showsArtist(m) && <span className="member-artist">by {m.artist}</span>}
        </div>
        <div className="badges">
          <span className={`badge role ${m.isSelectedForDeletion ? "dup" : "kept"}`}>{role}</span>
          {protectAlbumIntegrity && isAlbumProtected(m, folderCounts) && <span className="badge album">🛡️ ALBUM INTEGRITY</span>}
          {loud && <span className={`badge loud-${loud.tone}`}>{loud.label}</span>}
          {m.hasArtwork && <span className="badge art">🖼️ ART</span>}
          {isTagged(m) && <span className="badge tagged">🏷️ TAGGED</span>}
        </div>
        <div className="member-path cut-start" title={m.filePath}><bdi>{m.filePath}</bdi></div>
        {!wide && wave}
        <div className="member-specs">
          <span>SIZE: {formatMB(m.fileSize)}</span>
          <span>TIME: {formatTrackTime(m.duration)}</span>
          <span>SPECS: {m.bitrate}K {m.format}</span>
        </div>
      </div>
      {wide && <div className="member-wave-column">{wave}</div>}
    </div>
  );
});
