// The audio source: one interface in front of every decoder (FFmpeg's, through the FLAC
// header repair reader, and our Monkey's Audio frame decoder). It tells what the stream
// is, gives blocks of interleaved 32-bit float samples and seeks. Which decoder reads a
// file is decided in one place, open_audio_source.
//
// Sources are re-entrant: scan workers open several at once; one source is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/container.h"

namespace kl {

// What the stream declares before anything is decoded.
struct StreamInfo {
    uint32_t sample_rate = 0;        // 0: none declared
    uint16_t channels = 0;           // 0: no channel set declared
    std::optional<uint64_t> frames;  // total sample frames, when the stream states them
    double duration_secs = 0.0;      // the length the stream states (0 when it states none)
    // Whether a decode after a seek gives the samples a decode from the start gives there.
    // Not so for decoders that fill bands with noise from a generator that runs through
    // the whole stream (AAC's noise substitution, Opus's folding).
    bool seek_keeps_samples = true;
};

// A point of the stream in its own time base: ticks x num / den seconds.
struct StreamTime {
    int64_t ticks = 0;
    int num = 0;
    int den = 1;

    // The time in seconds; NaN when the time base is not usable.
    double seconds() const;
    // The sample frame at `rate` that the time falls on: rounded down, 0 for a time before
    // the start or an unusable time base; exact in 128-bit arithmetic for any position.
    uint64_t frame_at(uint32_t rate) const;
};

// One decoded block: interleaved samples with the block's own channel count and rate,
// valid until the next read or seek.
struct AudioBlock {
    std::span<const float> samples;
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    // Where the block starts on the timeline of a decode from the start of the file (its
    // first sample is 0), when the source can tell.
    std::optional<StreamTime> start;
};

class AudioSource {
public:
    virtual ~AudioSource() = default;
    virtual const StreamInfo& info() const = 0;
    // The next block that holds samples; nothing at the end of the stream. Damaged parts
    // of the stream are left out; other failures are errors worded by the source's options.
    virtual Result<std::optional<AudioBlock>> read() = 0;
    // Moves so that the next block starts at `seconds` or at the nearest point before it
    // the stream can start from; that block's `start` is the position actually reached.
    // The error is the decoder's own text.
    virtual Status seek(double seconds) = 0;
};

// How reads word and treat failures.
enum class ReadPolicy {
    // End of file ends the stream; another read error fails with "Error reading packet: "
    // while nothing was read yet, and ends the stream after. Damaged packets are skipped;
    // any other decode failure fails with "Critical decode error: ".
    Analysis,
    // End of file and system read errors end the stream, others fail with "Could not read
    // audio packet: ". Damaged packets are skipped; others fail with "Could not decode audio: ".
    Waveform,
};

// How a user of sources words failures of opening and which decoder reads what.
struct SourceOptions {
    MediaOpenTexts open;          // the container's opening failures
    std::string_view no_track;    // a container without an audio stream
    std::string_view no_decoder;  // precedes the library's text when no decoder can be set up
    ReadPolicy policy;
    // Refuse a stream that declares no rate ("Unknown sample rate") or no channel count
    // ("Unknown channels") before setting up its decoder.
    bool require_shape;
    // Monkey's Audio through its own frame decoder; else through the container like the rest.
    bool monkeys_audio_frames;
};

// The analysis signal, the 8000 Hz decode and the properties.
inline constexpr SourceOptions kAnalysisSource{
    .open = kProbeTexts,
    .no_track = "No audio track found in file",
    .no_decoder = "Failed to create decoder: ",
    .policy = ReadPolicy::Analysis,
    .require_shape = true,
    .monkeys_audio_frames = true,
};

// The waveform views: every file through the container, as the player's stream is shown.
inline constexpr SourceOptions kWaveformSource{
    .open = {"Could not open audio file: ", "Could not open audio file: ", "Could not identify audio file: "},
    .no_track = "No playable audio track found",
    .no_decoder = "Could not create audio decoder: ",
    .policy = ReadPolicy::Waveform,
    .require_shape = false,
    .monkeys_audio_frames = false,
};

// Opens `path` for decoding. Monkey's Audio (by extension) opens with the frame decoder's
// own texts ("Failed to open APE file: ", "Failed to initialize APE decoder: ") when the
// options ask for it. The extension is that of `named_as` when given (a copy whose own
// name has none).
Result<std::unique_ptr<AudioSource>> open_audio_source(const std::filesystem::path& path,
                                                       const SourceOptions& options = kAnalysisSource,
                                                       const std::filesystem::path& named_as = {});

// What the stream of `path` declares, with kAnalysisSource's checks and texts but without
// setting up decoding for the container's formats (only the rate must be declared).
Result<StreamInfo> probe_stream(const std::filesystem::path& path);

// Every frame of the file as interleaved floats (the first step of the analysis signal).
struct InterleavedAudio {
    std::vector<float> samples;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};
Result<InterleavedAudio> decode_to_interleaved(const std::filesystem::path& path);

}  // namespace kl
