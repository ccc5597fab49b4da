// The player's shared state, registered at set-up and handed to the player commands by
// type: the playback sink, the registered source and the output level.
//
// Locks: commands take `sink` before `active_source`, and never call into the sink while
// they hold `active_source`. The output thread takes neither: it reads the ring of the
// source its handle was made from and writes `amplitude`, both without a lock.
#pragma once

#include <memory>
#include <mutex>

#include "platform/audio_output.h"
#include "player/active_source.h"
#include "player/source_wrapper.h"

namespace kl {

struct SinkSlot {
    std::mutex mutex;
    PlaybackSink* sink = nullptr;
};

// Empty until the first successful play; each later play replaces the source.
struct ActiveSourceSlot {
    std::mutex mutex;
    std::unique_ptr<ActiveSource> source;
};

struct AudioPlayerState {
    std::shared_ptr<SinkSlot> sink = std::make_shared<SinkSlot>();
    std::shared_ptr<ActiveSourceSlot> active_source = std::make_shared<ActiveSourceSlot>();
    std::shared_ptr<AmplitudeCell> amplitude = std::make_shared<AmplitudeCell>();
};

}  // namespace kl
