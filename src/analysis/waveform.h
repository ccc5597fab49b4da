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

// One run of up to 64 mono samples.
struct WaveformBlock {
    uint64_t n = 0;
    float min = 1.0f;
    float max = -1.0f;
    float rms = 0.0f;
    float low = 0.0f;   // band RMS values as shares of their sum
    float mid = 0.0f;
    float high = 0.0f;
};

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

inline constexpr size_t kWaveformBlockSize = 64;
inline constexpr size_t kPyramidSizes[6] = {300, 1200, 4800, 19200, 76800, 307200};

// Splits mono samples into bands and 64-sample blocks; the filter state runs on across calls.
class WaveformBlockBuilder {
public:
    void add(float x);
    void finish();  // closes a last short block
    std::vector<WaveformBlock>& blocks() { return blocks_; }
    uint64_t total_samples() const { return total_; }

private:
    void close_block();
    std::vector<WaveformBlock> blocks_;
    float low_ = 0.0f, prev_ = 0.0f;
    float min_ = 1.0f, max_ = -1.0f;
    double sx_ = 0.0, sl_ = 0.0, sm_ = 0.0, sh_ = 0.0;
    uint64_t n_ = 0, total_ = 0;
};

Result<WaveformPyramid> analyze_waveform(const std::filesystem::path& path);
WaveformPyramid build_waveform_pyramid(const std::vector<WaveformBlock>& blocks, uint64_t total_samples,
                                       uint32_t sample_rate);
PyramidLevel build_pyramid_level(const std::vector<WaveformBlock>& blocks, size_t nominal_size);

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
