// Waveform products: the banded multi-level pyramid of the player view, the 300-point
// envelope text stored with every analysed file, and the raw PCM detail window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace kl {

struct WaveformSubPeak {
    float min, max, rms, low, mid, high;
};

struct WaveformPoint {
    float min, max, rms, low, mid, high;
    std::vector<WaveformSubPeak> subPeaks;  // one to four quarters, in time order
};

struct PyramidLevel {
    uint64_t bucketCount = 0;  // points actually made (at most the level's nominal size)
    std::vector<WaveformPoint> peaks;
};

struct WaveformPyramid {
    double durationSeconds = 0.0;
    uint32_t sampleRate = 0;
    std::vector<WaveformPoint> peaks;  // a copy of the 1200-point level
    std::vector<PyramidLevel> pyramid;  // nominal sizes 300, 1200, 4800, 19200, 76800, 307200
};

inline constexpr size_t kPyramidSizes[6] = {300, 1200, 4800, 19200, 76800, 307200};

Result<WaveformPyramid> analyze_waveform(const std::filesystem::path& path);

// 300 comma-separated values with two decimals ("0.0" x 300 for an empty signal).
std::string waveform_envelope_text(std::span<const float> samples);

struct PcmDetail {
    uint32_t sampleRate = 0;
    double startSeconds = 0.0;
    std::vector<float> samples;  // mono, each in [-1, 1]
};

Result<PcmDetail> read_pcm_window(const std::filesystem::path& path, double center_seconds, double window_seconds,
                                  uint64_t max_samples);

}  // namespace kl
