/*
 * Registers the preview commands. Transport commands fetch the player's shared state by type, read
 * their arguments and pass them to the playback functions, answering null or a number of seconds.
 * The spectrogram command decodes a file to 8000 Hz mono, optionally stopped after
 * maxDurationSeconds, computes frames with a fixed gate and writes them with the decode's
 * duration, format and bitrate. The WAV preview answers raw bytes rather than JSON. In every
 * command a state or argument failure returns early, before any playback or decode function is
 * called.
 */
#include "api/player_commands.h"

#include <cmath>
#include <optional>

#include "api/command_table.h"
#include "base/json_writer.h"
#include "player/ape_wav.h"
#include "player/transport.h"

namespace kl {

namespace {

constexpr float kSpectrogramGate = 0.001f;
// The rate decode_to_mono_8k produces, used to turn a duration limit into a sample count: 30
// seconds gives 240000 samples.
constexpr uint64_t kSpectrogramRate = 8000;

Result<Answer> seconds_answer(double seconds) { return Answer::json(format_f64(seconds)); }

}  // namespace

// Reserves about twelve characters per magnitude plus a few per frame before writing, so a large
// answer grows the string about once; an empty frame list gives an empty magnitudes array.
void write_spectrogram_json(std::string& out, const Spectrogram& frames, const DecodedAudio& decoded) {
    size_t values = 0;
    for (const auto& f : frames) values += f.size();
    out.reserve(out.size() + values * 12 + frames.size() * 3 + 128);
    JsonWriter w(out);
    w.begin_object().key("magnitudes").begin_array();
    for (const auto& frame : frames) {
        w.begin_array();
        for (float m : frame) w.value(m);
        w.end_array();
    }
    w.end_array().field("duration", decoded.duration_secs).field("format", decoded.format)
        .field("bitrate", decoded.bitrate_kbps).end_object();
}

void register_player_commands(CommandTable& t) {
    // Runs as a task, so other commands such as pause and seek can arrive while play_file works;
    // the answer is the duration play_file returns.
    t.add("play_audio_native", RunsOn::Task, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto player = injected<AudioPlayerState>(a, app, "state");
        if (!player) return std::move(player).take_error();
        auto path = a.path("filePath", "Failed to open file: ");
        if (!path) return std::move(path).take_error();
        auto duration = play_file(**player, *path);
        if (!duration) return std::move(duration).take_error();
        return seconds_answer(*duration);
    });
    t.add("pause_audio_native", RunsOn::MainThread, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto player = injected<AudioPlayerState>(a, app, "state");
        if (!player) return std::move(player).take_error();
        auto pause = a.boolean("pause");
        if (!pause) return std::move(pause).take_error();
        pause_playback(**player, *pause);
        return Answer::null();
    });
    // Answers the position seek_playback returns rather than echoing timeSeconds back.
    t.add("seek_audio_native", RunsOn::MainThread, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto player = injected<AudioPlayerState>(a, app, "state");
        if (!player) return std::move(player).take_error();
        auto seconds = a.f64("timeSeconds");
        if (!seconds) return std::move(seconds).take_error();
        auto pause = a.boolean("pause");
        if (!pause) return std::move(pause).take_error();
        auto reached = seek_playback(**player, *seconds, *pause);
        if (!reached) return std::move(reached).take_error();
        return seconds_answer(*reached);
    });
    t.add("set_audio_volume_native", RunsOn::MainThread, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto player = injected<AudioPlayerState>(a, app, "state");
        if (!player) return std::move(player).take_error();
        auto volume = a.f32("volume");
        if (!volume) return std::move(volume).take_error();
        // f32 accepts any JSON number, so finiteness is checked here before the volume reaches the
        // player, with the usual invalid-args wording for key volume.
        if (!std::isfinite(*volume)) return a.invalid("volume", "invalid value: expected a finite f32");
        set_playback_volume(**player, *volume);
        return Answer::null();
    });
    t.add("is_audio_finished_native", RunsOn::MainThread, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto player = injected<AudioPlayerState>(a, app, "state");
        if (!player) return std::move(player).take_error();
        return Answer::json(playback_finished(**player) ? "true" : "false");
    });
    // The level is read without a lock; a value that is not finite answers null.
    t.add("get_audio_amplitude_native", RunsOn::MainThread, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto player = injected<AudioPlayerState>(a, app, "state");
        if (!player) return std::move(player).take_error();
        // amplitude is a shared member of the state, read straight from its atomic cell with
        // relaxed ordering.
        return Answer::json(format_f32((*player)->amplitude->load()));
    });
    t.add("generate_spectrogram_cmd", RunsOn::MainThread, [](const Args& a, AppHandle&) -> Result<Answer> {
        auto path = a.path("filePath", "Failed to open file: ");
        if (!path) return std::move(path).take_error();
        auto max_seconds = a.optional_u32("maxDurationSeconds");
        if (!max_seconds) return std::move(max_seconds).take_error();
        std::optional<uint64_t> limit;
        // The second count is widened to 64 bits before multiplying, so even the largest u32 times
        // 8000 cannot overflow; absent or null passes no limit at all.
        if (*max_seconds) limit = static_cast<uint64_t>(**max_seconds) * kSpectrogramRate;
        auto decoded = decode_to_mono_8k(*path, limit);
        if (!decoded) return std::move(decoded).take_error();
        Spectrogram frames = compute_spectrogram(decoded->samples, kSpectrogramGate);
        std::string out;
        write_spectrogram_json(out, frames, *decoded);
        return Answer::json(std::move(out));
    });
    // Answers with raw set, so the body is the WAV data itself and not JSON text.
    t.add("stream_ape_as_wav", RunsOn::MainThread, [](const Args& a, AppHandle&) -> Result<Answer> {
        auto path = a.path("filePath", "Failed to open APE file: ");
        if (!path) return std::move(path).take_error();
        auto wav = ape_wav_preview(*path);
        if (!wav) return std::move(wav).take_error();
        return Answer::bytes(std::move(wav).value());
    });
}

}  // namespace kl
