#include "player/source_wrapper.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace kl {

float next_level(float level, float sample) {
    const float a = 0.999f * level;
    const float b = 0.001f * std::fabs(sample);
    const float next = b + a;
    return next < std::numeric_limits<float>::min() ? 0.0f : next;
}

SourceWrapper::SourceWrapper(std::shared_ptr<PlaybackFeed> feed, std::shared_ptr<AmplitudeCell> level)
    : feed_(std::move(feed)), level_(std::move(level)), frame_(feed_->channels, 0.0f), pos_(frame_.size()) {
    feed_->live_handles.fetch_add(1, std::memory_order_acq_rel);
}

SourceWrapper::~SourceWrapper() { finish(); }

void SourceWrapper::finish() {
    ended_ = true;
    if (counted_) {
        counted_ = false;
        feed_->live_handles.fetch_sub(1, std::memory_order_acq_rel);
    }
}

bool SourceWrapper::take_frame() {
    if (feed_->ring.pop_frame(frame_.data())) return true;
    // The thread publishes its last samples before it raises either flag, so a ring seen
    // empty after a flag is empty for good.
    if (feed_->end_of_stream.load(std::memory_order_acquire) || feed_->thread_gone.load(std::memory_order_acquire)) {
        if (feed_->ring.pop_frame(frame_.data())) return true;
        finish();
        return false;
    }
    // Ran dry mid-file: a frame of silence rather than a wait on the output thread.
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    feed_->underrun_frames.fetch_add(1, std::memory_order_relaxed);
    return true;
}

std::optional<float> SourceWrapper::next_sample() {
    if (ended_) return std::nullopt;
    if (pos_ == frame_.size()) {
        if (!take_frame()) return std::nullopt;
        pos_ = 0;
        if (feed_->first_frame_ns.load(std::memory_order_relaxed) == 0) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            feed_->first_frame_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                                        std::memory_order_relaxed);
        }
    }
    float s = frame_[pos_++];
    if (!std::isfinite(s)) s = 0.0f;  // played and measured as silence
    level_->store(next_level(level_->load(), s));
    return s;
}

}  // namespace kl
