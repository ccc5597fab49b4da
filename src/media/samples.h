// Samples: PCM bytes to floats, the mono mix, and buffers for signals of hundreds of
// megabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kl {

// Interleaved little-endian PCM bytes to floats (8-bit unsigned; 16, 24, 32-bit signed).
std::vector<float> pcm_bytes_to_f32(std::span<const uint8_t> bytes, uint16_t bits_per_sample);

// Large sample buffers: reserves room for n samples and asks the system to back the untouched
// room with large pages, so that filling hundreds of megabytes costs few page faults.
void reserve_samples(std::vector<float>& v, size_t n);

// Audio below this rate does not exist in practice; resampling such a declared rate up
// would multiply the signal thousands of times, so it is refused.
inline constexpr uint32_t kMinSampleRate = 1000;
std::string unsupported_rate_error(uint32_t rate);
void advise_large_buffer(const void* data, size_t bytes);

// Appends the mono mix of interleaved samples: each group of `channels` summed in order in
// 32-bit and divided by the channel count. A trailing partial group is dropped.
void mix_to_mono(std::span<const float> interleaved, uint16_t channels, std::vector<float>& out);
// The same mix of `frames` whole groups (channels > 0) into `out`.
void mix_frames(const float* in, size_t frames, uint16_t channels, float* out);

}  // namespace kl
