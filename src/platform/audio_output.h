// Audio output over SDL2: one output device and one playback sink that plays its
// sounds one after the other, converting each to the device's channel count and rate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace kl {

// A source of interleaved 32-bit samples; asked for one sample at a time on the
// output thread. channels() and sample_rate() are taken as fixed for the whole sound.
class PlaybackSource {
public:
    virtual ~PlaybackSource() = default;
    virtual std::optional<float> next_sample() = 0;  // nullopt: the sound has ended
    virtual uint16_t channels() = 0;
    virtual uint32_t sample_rate() = 0;
};

struct OutputFormat {
    uint32_t sample_rate = 44100;
    uint16_t channels = 2;
};

class PlaybackSink {
public:
    explicit PlaybackSink(OutputFormat device);

    // Queues the source behind the sounds already in the sink. After stop(), first
    // waits until the stopped sounds have ended, then lifts the stop.
    void append(std::shared_ptr<PlaybackSource> source);
    void stop();   // every queued sound ends at the next control step
    void clear();  // every queued sound ends; returns once they have; leaves the sink paused
    void pause();
    void play();
    bool is_paused() const { return paused_.load(); }
    void set_volume(float v) { volume_.store(v); }
    float volume() const { return volume_.load(); }
    size_t len() const;  // sounds appended that have not ended yet

    // Called by the output thread: fills `frames` interleaved frames in the device format.
    void render(float* out, size_t frames);

    // How regularly the output thread has come for samples: the number of renders and the
    // longest time between two of them since the last call (which starts a new period).
    struct RenderStats {
        uint64_t renders = 0;
        int64_t longest_gap_ns = 0;
    };
    RenderStats take_render_stats();

private:
    struct Sound;
    void end_all_locked();

    OutputFormat device_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::deque<std::shared_ptr<Sound>> queue_;
    bool stop_requested_ = false;
    bool stopped_ = false;
    std::atomic<bool> paused_{false};
    std::atomic<float> volume_{1.0f};
    std::atomic<uint64_t> renders_{0};
    std::atomic<int64_t> last_render_ns_{0};
    std::atomic<int64_t> longest_gap_ns_{0};
};

struct AudioOutput {
    uint32_t device_id = 0;
    OutputFormat format;
    std::string device_name;  // empty for the system default
    PlaybackSink* sink = nullptr;
};

// Opens the default output device with its own format; when it exists but cannot be
// opened, the other output devices in the system's order. The output lives until the
// process ends.
Result<AudioOutput*> open_audio_output();
// Creates the sink and starts the device playing into it.
Result<PlaybackSink*> attach_playback_sink(AudioOutput& output);

}  // namespace kl
