// The player's shared state, registered at set-up and handed to commands by type: the
// playback sink, the source being played and its last amplitude. The player engine will
// own it.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/audio_output.h"

namespace kl {

// A registered playback source (defined by the player); released by its destructor.
class ActiveSource {
public:
    virtual ~ActiveSource() = default;
};

struct SinkSlot {
    std::mutex mutex;
    PlaybackSink* sink = nullptr;
};

struct ActiveSourceSlot {
    std::mutex mutex;
    std::unique_ptr<ActiveSource> source;
};

// A 32-bit float held as its bits in an atomic cell.
struct AmplitudeCell {
    std::atomic<uint32_t> bits{0};
    float load() const { return std::bit_cast<float>(bits.load(std::memory_order_relaxed)); }
    void store(float v) { bits.store(std::bit_cast<uint32_t>(v), std::memory_order_relaxed); }
};

struct AudioPlayerState {
    std::shared_ptr<SinkSlot> sink = std::make_shared<SinkSlot>();
    std::shared_ptr<ActiveSourceSlot> active_source = std::make_shared<ActiveSourceSlot>();
    std::shared_ptr<AmplitudeCell> amplitude = std::make_shared<AmplitudeCell>();
};

}  // namespace kl
