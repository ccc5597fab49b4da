// Acoustic fingerprints: the strongest spectral peaks of the 8000 Hz analysis signal,
// paired into 32-bit tokens (anchor bin, target bin, frame distance) with the frame of
// each pair's anchor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/spectrogram.h"

namespace kl {

// Tokens strictly ascending, each below 2^32, one anchor frame per token. Frame k starts
// 0.128 k seconds into the trimmed signal.
struct Fingerprint {
    std::vector<uint64_t> tokens;
    std::vector<uint32_t> positions;
};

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

// The fingerprint of a 44100 Hz analysis signal: resampled to 8000 Hz, spectrogram with
// silence_threshold as the frame gate, then as above. Pure; cannot fail.
Fingerprint extract_fingerprint(std::span<const float> samples, float silence_threshold, float peak_min_magnitude,
                                size_t peaks_per_frame, size_t token_cap);

}  // namespace kl
