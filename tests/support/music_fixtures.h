// Music-like fixtures for scan tests: melodies of plucked notes made by sox
// (encoded with the tools of audio_fixtures.h), very long tones built without running a
// synthesiser for hours, and a FLAC whose header no longer states its length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kltest {

namespace fs = std::filesystem;

// A 44100 Hz stereo 16-bit WAV: `notes` (sox note names such as "C4") played in turn,
// `note_secs` each, the whole sequence `repeats` times.
fs::path make_melody(const fs::path& out, const std::vector<std::string>& notes, double note_secs, int repeats);

// Three unrelated melodies of 28.8 s (index 0 to 2).
fs::path make_song(const fs::path& out, int which);

// A mono 16-bit WAV of `seconds` seconds at `rate` Hz: one second of a sox tone repeated.
fs::path make_long_wav(const fs::path& out, uint32_t seconds, uint32_t rate);

// Clears the STREAMINFO total-samples field of a FLAC file, as a stream encoder that
// could not seek back leaves it: the container then states no length.
void clear_flac_length(const fs::path& flac);
// The total sample count a FLAC's STREAMINFO states (the frames are left as they are).
void set_flac_length(const fs::path& flac, uint64_t total_samples);

// A mono FLAC of `seconds` of digital silence at `rate` Hz in large blocks, stating no
// length: some tens of kilobytes that decode to hours.
fs::path make_silent_flac(const fs::path& out, uint32_t seconds, uint32_t rate);

}  // namespace kltest
