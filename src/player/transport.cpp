/*
 * Carries out the player's transport commands over the shared state. Each command takes the sink's
 * mutex first and holds it to the end. It takes the source's mutex only for the few steps that
 * read or replace the registered source, and it appends to the sink only after leaving that inner
 * lock. A new handle is made from the source only when none of its handles is live, so one source
 * never feeds the sink twice.
 */
#include "player/transport.h"

#include <algorithm>
#include <utility>

#include "media/properties.h"

namespace kl {

Result<double> play_file(AudioPlayerState& player, const std::filesystem::path& path) {
    auto duration = probe_duration_secs(path);
    // A file whose duration cannot be probed fails here, before anything that is playing is
    // touched.
    if (!duration) return std::move(duration).take_error();
    // Opened before the sink is touched: the previous sound plays on while the new file
    // opens, and goes on playing when it cannot be opened.
    auto source = ActiveSource::open(path);
    if (!source) return std::move(source).take_error();

    std::lock_guard sink_lock(player.sink->mutex);
    PlaybackSink& sink = *player.sink->sink;
    // Stopped and emptied before the source is swapped, so no handle of the old source is still
    // queued when that source is released.
    sink.stop();
    sink.clear();
    std::unique_ptr<ActiveSource> previous;
    std::shared_ptr<PlaybackSource> handle;
    {
        std::lock_guard source_lock(player.active_source->mutex);
        previous = std::exchange(player.active_source->source, std::move(source).value());
        handle = player.active_source->source->make_handle(player.amplitude);
    }
    // Released after the source lock is left, so tearing down the old source never runs while
    // `active_source` is held.
    previous.reset();  // its decode-ahead thread stops
    sink.append(std::move(handle));
    sink.play();
    return *duration;
}

void pause_playback(AudioPlayerState& player, bool pause) {
    std::lock_guard sink_lock(player.sink->mutex);
    PlaybackSink& sink = *player.sink->sink;
    if (pause) {
        sink.pause();
        return;
    }
    std::shared_ptr<PlaybackSource> handle;
    {
        std::lock_guard source_lock(player.active_source->mutex);
        const auto& source = player.active_source->source;
        // A handle that is still live, for example one that is paused mid-file, is resumed as it
        // is rather than joined by a second one.
        if (source && !source->has_live_handle()) handle = source->make_handle(player.amplitude);
    }
    if (handle) sink.append(std::move(handle));
    sink.play();
}

Result<double> seek_playback(AudioPlayerState& player, double seconds, bool pause) {
    std::lock_guard sink_lock(player.sink->mutex);
    PlaybackSink& sink = *player.sink->sink;
    double reached = 0.0;
    std::shared_ptr<PlaybackSource> handle;
    {
        std::lock_guard source_lock(player.active_source->mutex);
        const auto& source = player.active_source->source;
        if (!source) return make_error(ErrorKind::NotFound, "No active audio source playing");
        auto landed = source->seek(seconds);
        if (!landed) return std::move(landed).take_error();
        reached = *landed;
        // After a seek on a source whose sound had ended, a fresh handle lets it play again from
        // the new position.
        if (!source->has_live_handle()) handle = source->make_handle(player.amplitude);
    }
    if (handle) sink.append(std::move(handle));
    if (pause) sink.pause();
    else sink.play();
    return reached;
}

void set_playback_volume(AudioPlayerState& player, float volume) {
    std::lock_guard sink_lock(player.sink->mutex);
    player.sink->sink->set_volume(std::clamp(volume, 0.0f, 1.0f));
}

bool playback_finished(AudioPlayerState& player) {
    std::lock_guard sink_lock(player.sink->mutex);
    // Zero queued sources covers both a sound that has ended and a sink that was never given one.
    return player.sink->sink->len() == 0;
}

}  // namespace kl
