// The source registered in the player's state: one open file with its decode-ahead thread
// and the ring that the thread fills. Handles for the sink are made from it; releasing it
// stops the thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/result.h"
#include "player/decode_ahead.h"
#include "player/playback_feed.h"

namespace kl {

class PlaybackSource;
struct AmplitudeCell;

class ActiveSource {
public:
    // Opens the file, starts its decode-ahead thread and waits (bounded) until the first
    // samples are ready. A file without a sample rate or without channels is refused.
    static Result<std::unique_ptr<ActiveSource>> open(const std::filesystem::path& path);
    ~ActiveSource();
    ActiveSource(const ActiveSource&) = delete;
    ActiveSource& operator=(const ActiveSource&) = delete;

    uint32_t sample_rate() const { return feed_->sample_rate; }
    uint16_t channels() const { return feed_->channels; }
    const PlaybackFeed& feed() const { return *feed_; }

    // A new handle that plays this source from where it stands and updates `level`.
    std::shared_ptr<PlaybackSource> make_handle(std::shared_ptr<AmplitudeCell> level) const;
    // True while a handle of this source is in the sink and has not ended.
    bool has_live_handle() const;
    // Moves playback; answers the time where it goes on (waits at most two seconds).
    Result<double> seek(double seconds);

private:
    ActiveSource(std::shared_ptr<PlaybackFeed> feed, std::unique_ptr<DecodeAhead> thread)
        : feed_(std::move(feed)), thread_(std::move(thread)) {}
    std::shared_ptr<PlaybackFeed> feed_;
    std::unique_ptr<DecodeAhead> thread_;
};

}  // namespace kl
