#include "platform/audio_output.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace kl {

// One queued sound with its conversion to the device format: channels are copied,
// duplicated from mono, averaged to mono, or dropped and filled with silence; the
// rate is converted by linear interpolation between neighbouring source frames.
struct PlaybackSink::Sound {
    std::shared_ptr<PlaybackSource> source;
    uint16_t src_channels = 2;
    uint32_t src_rate = 44100;
    std::vector<float> prev, next;  // two neighbouring source frames
    double pos = 0.0;               // position between prev (0) and next (1)
    bool primed = false;
    bool source_done = false;
    std::atomic<bool> ended{false};

    bool read_frame(std::vector<float>& frame) {
        for (uint16_t c = 0; c < src_channels; ++c) {
            auto s = source->next_sample();
            if (!s) return false;
            frame[c] = *s;
        }
        return true;
    }

    // Writes one device frame; false when the sound has ended.
    bool produce(float* out, uint16_t dev_channels, uint32_t dev_rate, float volume) {
        if (!primed) {
            prev.assign(src_channels, 0.0f);
            next.assign(src_channels, 0.0f);
            if (!read_frame(prev)) return false;
            if (!read_frame(next)) source_done = true, next = prev;
            primed = true;
        }
        while (pos >= 1.0) {
            if (source_done) return false;
            prev.swap(next);
            if (!read_frame(next)) {
                source_done = true;
                next = prev;
            }
            pos -= 1.0;
        }
        float t = static_cast<float>(pos);
        auto at = [&](uint16_t c) { return prev[c] + (next[c] - prev[c]) * t; };
        if (src_channels == dev_channels) {
            for (uint16_t c = 0; c < dev_channels; ++c) out[c] = at(c) * volume;
        } else if (src_channels == 1) {
            float v = at(0) * volume;
            for (uint16_t c = 0; c < dev_channels; ++c) out[c] = v;
        } else if (dev_channels == 1) {
            float sum = 0.0f;
            for (uint16_t c = 0; c < src_channels; ++c) sum += at(c);
            out[0] = sum / static_cast<float>(src_channels) * volume;
        } else {
            for (uint16_t c = 0; c < dev_channels; ++c) out[c] = c < src_channels ? at(c) * volume : 0.0f;
        }
        pos += static_cast<double>(src_rate) / static_cast<double>(dev_rate);
        return true;
    }
};

PlaybackSink::PlaybackSink(OutputFormat device) : device_(device) {}

void PlaybackSink::append(std::shared_ptr<PlaybackSource> source) {
    auto sound = std::make_shared<Sound>();
    sound->src_channels = std::max<uint16_t>(1, source->channels());
    sound->src_rate = std::max<uint32_t>(1, source->sample_rate());
    sound->source = std::move(source);
    std::unique_lock lock(mutex_);
    if (stopped_ || stop_requested_) {
        ended_.wait(lock, [&] { return !stop_requested_; });
        stopped_ = false;
    }
    queue_.push_back(std::move(sound));
}

void PlaybackSink::stop() {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) stop_requested_ = true;
    stopped_ = true;
}

void PlaybackSink::clear() {
    std::unique_lock lock(mutex_);
    if (!queue_.empty()) {
        stop_requested_ = true;
        // The output thread ends the sounds at its next control step; when it is
        // paused it still calls back, so the wait always ends.
        ended_.wait(lock, [&] { return !stop_requested_; });
    }
    paused_.store(true);
}

void PlaybackSink::pause() { paused_.store(true); }
void PlaybackSink::play() { paused_.store(false); }

size_t PlaybackSink::len() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void PlaybackSink::end_all_locked() {
    for (auto& s : queue_) s->ended.store(true);
    queue_.clear();
    stop_requested_ = false;
    ended_.notify_all();
}

PlaybackSink::RenderStats PlaybackSink::take_render_stats() {
    return RenderStats{renders_.load(std::memory_order_relaxed), longest_gap_ns_.exchange(0, std::memory_order_relaxed)};
}

void PlaybackSink::render(float* out, size_t frames) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    const int64_t last = last_render_ns_.exchange(now, std::memory_order_relaxed);
    if (last != 0 && now - last > longest_gap_ns_.load(std::memory_order_relaxed))
        longest_gap_ns_.store(now - last, std::memory_order_relaxed);
    renders_.fetch_add(1, std::memory_order_relaxed);
    const uint16_t ch = device_.channels;
    std::fill(out, out + frames * ch, 0.0f);
    {
        std::lock_guard lock(mutex_);  // the control step
        if (stop_requested_) end_all_locked();
    }
    if (paused_.load()) return;
    const float volume = volume_.load();
    size_t done = 0;
    while (done < frames) {
        std::shared_ptr<Sound> sound;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            sound = queue_.front();
        }
        // The source is asked for samples without the sink's lock held, so a command
        // may hold the source's own lock while it controls the sink.
        while (done < frames && sound->produce(out + done * ch, ch, device_.sample_rate, volume)) ++done;
        if (done < frames) {
            std::lock_guard lock(mutex_);
            if (!queue_.empty() && queue_.front() == sound) {
                queue_.pop_front();
                sound->ended.store(true);
                ended_.notify_all();
            }
        }
    }
}

namespace {

void sdl_callback(void* userdata, Uint8* stream, int len) {
    auto* output = static_cast<AudioOutput*>(userdata);
    size_t frames = static_cast<size_t>(len) / (sizeof(float) * output->format.channels);
    if (output->sink) {
        output->sink->render(reinterpret_cast<float*>(stream), frames);
    } else {
        std::fill(stream, stream + len, 0);
    }
}

// Opens one device (nullptr: the default) in 32-bit float at the given format; SDL
// converts to the device's sample format when it differs.
Result<uint32_t> open_device(const char* name, const SDL_AudioSpec& preferred, AudioOutput* output,
                             SDL_AudioSpec& obtained) {
    SDL_AudioSpec want = preferred;
    want.format = AUDIO_F32SYS;
    want.callback = sdl_callback;
    want.userdata = output;
    SDL_AudioDeviceID id = SDL_OpenAudioDevice(name, 0, &want, &obtained,
                                               SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE |
                                                   SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (id == 0) return make_error(SDL_GetError());
    return static_cast<uint32_t>(id);
}

}  // namespace

Result<AudioOutput*> open_audio_output() {
    // SDL's own SIGINT and SIGTERM handlers only queue a quit event that nobody reads;
    // the hosts handle those signals themselves.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return make_error(std::string("no output device available: ") + SDL_GetError());
    }
    SDL_AudioSpec preferred{};
    preferred.freq = 44100;
    preferred.channels = 2;
    preferred.samples = 1024;
    char* default_name = nullptr;
    SDL_AudioSpec default_spec{};
    if (SDL_GetDefaultAudioInfo(&default_name, &default_spec, 0) == 0) {
        if (default_spec.freq > 0) preferred.freq = default_spec.freq;
        if (default_spec.channels > 0) preferred.channels = default_spec.channels;
    }
    SDL_free(default_name);

    auto* output = new AudioOutput();  // lives until the process ends
    SDL_AudioSpec obtained{};
    auto opened = open_device(nullptr, preferred, output, obtained);
    if (!opened) {
        int n = SDL_GetNumAudioDevices(0);
        for (int i = 0; i < n && !opened.ok(); ++i) {
            const char* name = SDL_GetAudioDeviceName(i, 0);
            if (!name) continue;
            auto other = open_device(name, preferred, output, obtained);
            if (other) {
                opened = other;
                output->device_name = name;
            }
        }
    }
    if (!opened) {
        delete output;
        return make_error(opened.error());
    }
    output->device_id = *opened;
    output->format.sample_rate = static_cast<uint32_t>(obtained.freq);
    output->format.channels = obtained.channels;
    return output;
}

Result<PlaybackSink*> attach_playback_sink(AudioOutput& output) {
    if (output.format.channels == 0 || output.format.sample_rate == 0) {
        return make_error("the output device reports no channels or no sample rate");
    }
    output.sink = new PlaybackSink(output.format);  // lives until the process ends
    SDL_PauseAudioDevice(output.device_id, 0);
    return output.sink;
}

}  // namespace kl
