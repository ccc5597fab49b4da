// Audio fixtures generated at test time (sox, flac, lame, oggenc, ffmpeg, jmac) and
// ffmpeg's own command-line decode as the reference to compare with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kltest {

namespace fs = std::filesystem;

// A WAV made by `sox -R -n` of `length` ("3" seconds, "64s" samples) with the given synth arguments (for example "sine 440" or
// "whitenoise"), followed by any extra effects ("vol 0.5", "pad 1 1").
fs::path make_wav(const fs::path& out, const std::string& length, int rate = 44100, int channels = 2, int bits = 16,
                  const std::string& synth = "sine 440", const std::string& effects = "");

enum class Codec { Flac, Mp3, Vorbis, Ape, Aac, Alac, Adts, Wma, Opus };

// Encodes `wav` into `out` with the usual tool for the codec; returns out.
fs::path encode(const fs::path& wav, Codec codec, const fs::path& out);

// The file decoded by the ffmpeg command line to interleaved 32-bit floats at its own rate.
std::vector<float> ffmpeg_decode_f32(const fs::path& file);

// Single-quoted for /bin/sh.
std::string sh_quote(const std::string& s);

}  // namespace kltest
