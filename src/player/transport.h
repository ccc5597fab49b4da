// The player's transport: play a file, pause and resume, seek, volume, and whether the
// sound has ended. Each takes the player's state and plain values.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "player/player_state.h"

namespace kl {

// Opens the file and starts it from its beginning in place of whatever was playing;
// answers the file's duration in seconds. On any failure the previous sound and source
// stay as they were.
Result<double> play_file(AudioPlayerState& player, const std::filesystem::path& path);
// Pauses, or resumes; resuming a source whose sound has ended appends a new handle to it.
void pause_playback(AudioPlayerState& player, bool pause);
// Moves the registered source and answers where playback goes on; then pauses or resumes.
Result<double> seek_playback(AudioPlayerState& player, double seconds, bool pause);
// Stores the volume clamped to [0, 1]; `volume` must be finite.
void set_playback_volume(AudioPlayerState& player, float volume);
// True when no sound is queued in the sink (also before the first play).
bool playback_finished(AudioPlayerState& player);

}  // namespace kl
