// The hand-off between a decode-ahead thread and the audio output's thread: a ring of
// interleaved samples with one writer and one reader, neither of which ever waits for the
// other or takes a lock.
//
// - The writer (the decode-ahead thread) appends whole frames and publishes them by moving
//   the write index forward.
// - The reader (the output thread) takes one whole frame at a time: it copies the frame,
//   then claims it by moving the read index forward with a compare-and-swap.
// - The writer can also drop every unread sample before an index (a seek): it moves the
//   read index forward with the same compare-and-swap. A reader that copied a frame in the
//   meantime loses its swap and copies again from the new read index, so it never hands
//   out a frame that was dropped or half overwritten.
//
// Indices count samples from the start and only grow; slots are relaxed atomics, so a copy
// that races with an overwrite is harmless and is thrown away by the failed swap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kl {

class SampleRing {
public:
    // Room for at least `min_samples` samples, in whole frames of `channels`.
    SampleRing(size_t min_samples, uint16_t channels);

    size_t capacity() const { return capacity_; }
    uint16_t channels() const { return channels_; }
    // Samples written and not yet read or dropped (either side may call it).
    size_t fill() const;

    // Writer: appends as many whole frames of `samples` as fit while the ring holds at most
    // `fill_limit` samples; answers how many samples it took.
    size_t push(std::span<const float> samples, size_t fill_limit);
    uint64_t write_index() const { return write_.load(std::memory_order_relaxed); }
    // Writer: drops every unread sample before `index` (a frame boundary at or below the
    // write index).
    void drop_before(uint64_t index);

    // Reader: copies the next whole frame into `out` (channels() floats) and claims it;
    // false when no whole frame is there.
    bool pop_frame(float* out);

private:
    std::unique_ptr<std::atomic<float>[]> slots_;
    size_t capacity_;
    uint16_t channels_;
    alignas(64) std::atomic<uint64_t> write_{0};
    alignas(64) std::atomic<uint64_t> read_{0};
};

}  // namespace kl
