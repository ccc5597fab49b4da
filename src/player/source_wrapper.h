// SourceWrapper: the playback source handed to the sink for one source. On the output
// thread it takes frames out of the source's ring, plays a sample that is not finite as
// 0, and keeps the output level. It never waits and takes no lock: when the ring has run
// dry mid-file it plays a frame of silence, and it ends once the file's last frame has
// been played or the decode-ahead thread has gone.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio_output.h"
#include "player/playback_feed.h"

namespace kl {

// A 32-bit float held as its bits in an atomic cell.
struct AmplitudeCell {
    std::atomic<uint32_t> bits{0};
    float load() const { return std::bit_cast<float>(bits.load(std::memory_order_relaxed)); }
    void store(float v) { bits.store(std::bit_cast<uint32_t>(v), std::memory_order_relaxed); }
};

// The level after sample s: an exponential moving average of |s| over about 1000 samples
// (0.999 × level + 0.001 × |s| in 32-bit). A value below the smallest normal float becomes
// 0, so silence settles at 0 instead of a subnormal remainder.
float next_level(float level, float sample);

class SourceWrapper final : public PlaybackSource {
public:
    SourceWrapper(std::shared_ptr<PlaybackFeed> feed, std::shared_ptr<AmplitudeCell> level);
    ~SourceWrapper() override;
    SourceWrapper(const SourceWrapper&) = delete;
    SourceWrapper& operator=(const SourceWrapper&) = delete;

    std::optional<float> next_sample() override;
    uint16_t channels() override { return feed_->channels; }
    uint32_t sample_rate() override { return feed_->sample_rate; }

private:
    bool take_frame();
    void finish();

    std::shared_ptr<PlaybackFeed> feed_;
    std::shared_ptr<AmplitudeCell> level_;
    std::vector<float> frame_;
    size_t pos_;
    bool ended_ = false;
    bool counted_ = true;  // still counted in feed_->live_handles
};

}  // namespace kl
