// Acoustic fingerprints: the strongest spectral peaks of the 8000 Hz analysis signal,
// paired into 32-bit tokens (anchor bin, target bin, frame distance) with the frame of
// each pair's anchor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kl {

// Tokens strictly ascending, each below 2^32, one anchor frame per token. Frame k starts
// 0.128 k seconds into the trimmed signal.
struct Fingerprint {
    std::vector<uint64_t> tokens;
    std::vector<uint32_t> positions;
};

// The fingerprint of a 44100 Hz analysis signal: resampled to 8000 Hz, spectrogram with
// silence_threshold as the frame gate, then as above. Pure; cannot fail.
Fingerprint extract_fingerprint(std::span<const float> samples, float silence_threshold, float peak_min_magnitude,
                                size_t peaks_per_frame, size_t token_cap);

}  // namespace kl
