// The analysis signal of the scan: mono 44100 Hz, silence-trimmed, loudness-normalised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kl {

inline constexpr uint32_t kAnalysisRate = 44100;

struct PreprocessedAudio {
    std::vector<float> samples;  // mono, 44100 Hz, trimmed and normalised
    std::string path;
    double duration_secs = 0.0;  // samples.size() / 44100
    uint32_t sample_rate = kAnalysisRate;
    float rms = 0.0f;            // of the trimmed samples before normalisation; 0 when none are left
    double decoded_secs = 0.0;   // the decoded stream's length, before the silence trim
    std::string waveform_peaks;  // waveform_envelope_text of the samples
    // The decode stopped once the stream was longer than DecodeBounds::max_seconds: only
    // `path` and `decoded_secs` (just past the bound) are filled.
    bool too_long = false;
};

// What one decode may take.
struct DecodeBounds {
    // Decoding stops as soon as the decoded stream is longer than this.
    double max_seconds = std::numeric_limits<double>::infinity();
    // Asked before the decode takes each further piece of memory, with its size in bytes;
    // false ends the decode with an error (the scan is being cancelled). None: no asking.
    std::function<bool(uint64_t bytes)> grow;
};

// Linear interpolation in 32-bit floats; output length round(n * to / from).
// from_rate must be above 0; a to_rate of 0 gives an empty output.
std::vector<float> resample_linear(std::span<const float> samples, uint32_t from_rate, uint32_t to_rate);

// The analysis signal's steps one at a time. load_preprocessed_audio takes the same sums
// while it decodes and gives the same bits; these are the plain definition it is held to.
// Cuts leading and trailing 512-sample blocks whose RMS is below 0.001.
std::vector<float> trim_silence(std::span<const float> samples);
// The kept range [first, second) of trim_silence; first == second when nothing is loud.
std::pair<size_t, size_t> silence_trim_range(std::span<const float> samples);
// Scales to an RMS of 0.15 when the RMS is above 0.0001; returns the RMS before scaling.
float normalize_loudness(std::vector<float>& samples);

// Decodes, mixes to mono, resamples to 44100 Hz, trims and normalises one file, with the
// arithmetic of the functions above, block by block as the decoder delivers: the signal
// is held in pieces (a piece whose samples are all alike as one value), so it never
// grows by copying, and is released piece by piece as the result is written.
Result<PreprocessedAudio> load_preprocessed_audio(const std::filesystem::path& path, const DecodeBounds& bounds = {});

}  // namespace kl
