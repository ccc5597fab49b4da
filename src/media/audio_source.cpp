#include "media/audio_source.h"

#include "media/ape_decoder.h"
#include "media/detail/sources.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

// The one choice of decoder: Monkey's Audio through its own frame decoder when the options
// ask for it, everything else through the container.
bool frame_decoder_reads(const fs::path& path, const SourceOptions& options) {
    return options.monkeys_audio_frames && is_ape_path(path);
}

}  // namespace

Result<std::unique_ptr<AudioSource>> open_audio_source(const fs::path& path, const SourceOptions& options) {
    if (frame_decoder_reads(path, options)) return detail::open_ape_source(path);
    return detail::open_ffmpeg_source(path, options);
}

Result<StreamInfo> probe_stream(const fs::path& path) {
    if (frame_decoder_reads(path, kAnalysisSource)) return detail::probe_ape_stream(path);
    return detail::probe_ffmpeg_stream(path, kAnalysisSource);
}

Result<InterleavedAudio> decode_to_interleaved(const fs::path& path) {
    auto source = open_audio_source(path);
    if (!source) return std::move(source).take_error();
    InterleavedAudio out;
    for (;;) {
        auto block = (*source)->read();
        if (!block) return std::move(block).take_error();
        if (!*block) break;
        out.samples.insert(out.samples.end(), (*block)->samples.begin(), (*block)->samples.end());
    }
    out.sample_rate = (*source)->info().sample_rate;
    out.channels = (*source)->info().channels;
    return out;
}

}  // namespace kl
