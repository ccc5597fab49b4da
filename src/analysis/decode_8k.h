// The whole-file mono decode at 8000 Hz, with the facts the spectrogram view shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/tags.h"

namespace kl {

struct DecodedAudio {
    std::vector<float> samples;  // mono, 8000 Hz
    std::string format;
    Tags tags;  // with their defaults
    double duration_secs = 0.0;
    uint32_t bitrate_kbps = 0;
    float rms = 0.0f;
};

// limit: at most this many 8000 Hz samples (decoding stops early once enough exist).
Result<DecodedAudio> decode_to_mono_8k(const std::filesystem::path& path, std::optional<uint64_t> limit);
// The 64-bit linear resampler of the 8000 Hz decode (length rounded down, no padding).
std::vector<float> resample_to_8k(std::span<const float> x, uint32_t from_rate);

}  // namespace kl
