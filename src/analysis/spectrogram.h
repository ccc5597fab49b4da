// Short-time magnitude spectrogram: Hann window of 2048, hop 1024, a per-frame
// silence gate and per-frame peak normalisation.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kl {

inline constexpr size_t kSpectrogramWindow = 2048;
inline constexpr size_t kSpectrogramHop = 1024;
inline constexpr size_t kSpectrogramBins = 1024;  // bins 0..1023 of the 2048-point transform

// Frames in time order. Frame k covers samples [1024k, 1024k + 2048). A frame is either
// empty (silent: its strongest magnitude lay below the gate) or exactly 1024 magnitudes
// scaled so that its largest is 1.0 (unless that largest was not above 1e-6).
using Spectrogram = std::vector<std::vector<float>>;

// Pure and re-entrant: safe to call from many threads at once. Fewer than 2048 samples
// give no frames; samples after the last whole window are not analysed.
Spectrogram compute_spectrogram(std::span<const float> samples, float gate);

}  // namespace kl
