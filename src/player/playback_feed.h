// What a decode-ahead thread and the handles on the output thread share for one source:
// the ring of decoded samples and a few flags, all read and written without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "player/sample_ring.h"

namespace kl {

struct PlaybackFeed {
    PlaybackFeed(uint32_t rate, uint16_t channel_count, size_t ring_samples)
        : sample_rate(rate), channels(channel_count), ring(ring_samples, channel_count) {}

    const uint32_t sample_rate;
    const uint16_t channels;
    SampleRing ring;
    // The thread has handed over the last frame of the file; cleared again by a seek.
    std::atomic<bool> end_of_stream{false};
    // The thread has left (stopped or failed): nothing more will come.
    std::atomic<bool> thread_gone{false};
    // Handles appended to the sink that have not ended yet.
    std::atomic<int> live_handles{0};

    // Figures for the benchmark: frames of silence played because the ring ran dry, and
    // when the first frame reached the output (steady clock, nanoseconds; 0 before).
    std::atomic<uint64_t> underrun_frames{0};
    std::atomic<int64_t> first_frame_ns{0};
};

}  // namespace kl
