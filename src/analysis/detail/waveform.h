// The steps of the waveform pyramid: band-split blocks of 64 samples and the levels
// merged from them, for its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/waveform.h"

namespace kl::detail {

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

inline constexpr size_t kWaveformBlockSize = 64;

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

WaveformPyramid build_waveform_pyramid(const std::vector<WaveformBlock>& blocks, uint64_t total_samples,
                                       uint32_t sample_rate);
PyramidLevel build_pyramid_level(const std::vector<WaveformBlock>& blocks, size_t nominal_size);

}  // namespace kl::detail
