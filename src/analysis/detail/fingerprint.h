// The steps of fingerprint extraction from a spectrogram, for its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "analysis/fingerprint.h"
#include "analysis/spectrogram.h"

namespace kl::detail {

struct FingerprintPeak {
    uint64_t frame = 0;
    uint64_t bin = 0;  // 1 to 1022
    float magnitude = 0;
};

struct TokenPair {
    uint32_t anchor_bin = 0;
    uint32_t target_bin = 0;
    uint32_t dt = 0;  // target frame minus anchor frame, 8 to 23
    float strength = 0;  // anchor magnitude times target magnitude
    uint32_t anchor_frame = 0;
};

inline constexpr uint32_t kMinPairDistance = 8;   // frames
inline constexpr uint32_t kMaxPairDistance = 23;  // frames
inline constexpr size_t kPairsPerAnchor = 10;

// Bits 31-22 anchor bin, 21-12 target bin, 11-0 frame distance.
uint64_t pair_token(const TokenPair& p);

// The fingerprint of a spectrogram: peaks above peak_min_magnitude, the peaks_per_frame
// strongest of each frame, up to ten pairs per anchor from the nearest target frames, the
// token_cap strongest pairs, sorted by token with repeats removed (the strongest stays).
Fingerprint fingerprint_from_spectrogram(const Spectrogram& spectrogram, float peak_min_magnitude,
                                         size_t peaks_per_frame, size_t token_cap);

}  // namespace kl::detail
