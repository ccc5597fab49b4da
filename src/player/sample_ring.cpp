#include "player/sample_ring.h"

#include <algorithm>

namespace kl {

SampleRing::SampleRing(size_t min_samples, uint16_t channels) : channels_(std::max<uint16_t>(channels, 1)) {
    const size_t frames = std::max<size_t>((min_samples + channels_ - 1) / channels_, 2);
    capacity_ = frames * channels_;  // whole frames: a frame never straddles the end of the slots
    slots_ = std::make_unique<std::atomic<float>[]>(capacity_);
}

size_t SampleRing::fill() const {
    const uint64_t r = read_.load(std::memory_order_acquire);
    const uint64_t w = write_.load(std::memory_order_acquire);
    return w > r ? static_cast<size_t>(w - r) : 0;
}

size_t SampleRing::push(std::span<const float> samples, size_t fill_limit) {
    const uint64_t w = write_.load(std::memory_order_relaxed);
    // Acquire: the reader's claim (a release) comes after its copy, so the slots it freed
    // are no longer being read when they are overwritten here.
    const uint64_t r = read_.load(std::memory_order_acquire);
    const size_t used = static_cast<size_t>(w - r);
    const size_t limit = std::min(fill_limit, capacity_);
    if (used >= limit) return 0;
    size_t n = std::min(limit - used, samples.size());
    n -= n % channels_;
    size_t slot = static_cast<size_t>(w % capacity_);
    for (size_t i = 0; i < n; ++i) {
        slots_[slot].store(samples[i], std::memory_order_relaxed);
        if (++slot == capacity_) slot = 0;
    }
    write_.store(w + n, std::memory_order_release);
    return n;
}

void SampleRing::drop_before(uint64_t index) {
    uint64_t r = read_.load(std::memory_order_acquire);
    while (r < index && !read_.compare_exchange_weak(r, index, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
}

bool SampleRing::pop_frame(float* out) {
    uint64_t r = read_.load(std::memory_order_acquire);
    for (;;) {
        const uint64_t w = write_.load(std::memory_order_acquire);
        if (w < r + channels_) return false;
        const size_t slot = static_cast<size_t>(r % capacity_);
        for (uint16_t c = 0; c < channels_; ++c) out[c] = slots_[slot + c].load(std::memory_order_relaxed);
        // Release: the copy above is finished before the writer may reuse these slots.
        if (read_.compare_exchange_weak(r, r + channels_, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
        // The writer dropped samples (or the swap failed spuriously): copy again from r.
    }
}

}  // namespace kl
