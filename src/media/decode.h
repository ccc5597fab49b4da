// Whole-file decoding with the analysis decoder's openers, checks and messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/result.h"
#include "media/container.h"

namespace kl {

struct InterleavedAudio {
    std::vector<float> samples;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};
// Every frame of the file as interleaved floats, with the messages of the analysis decoder
// (but without the 0-channel check, which belongs to mixing).
Result<InterleavedAudio> decode_to_interleaved(const fs::path& path);

// Calls `sink` with every decoded block of the file, with the analysis decoder's openers,
// checks and messages (a failed Monkey's Audio frame is skipped). Returns the source rate and
// channel count, which are checked to be non-zero before any block is delivered.
struct StreamShape {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};
// `on_open`, when given, learns the shape and the expected number of frames (0 when unknown)
// before the first block, so that the caller can size its buffers once.
using OpenSink = std::function<void(const StreamShape&, uint64_t expected_frames)>;
Result<StreamShape> decode_file_blocks(const fs::path& path, const std::function<bool()>& collected_any,
                                       const BlockSink& sink, const OpenSink& on_open = {});

}  // namespace kl
