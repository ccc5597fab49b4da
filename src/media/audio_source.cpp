/*
 * Chooses between the own Monkey's Audio frame decoder and the container-based one. It also
 * converts stream times to seconds and to sample frames. decode_to_interleaved decodes a whole
 * file by reading blocks from a source until the source reports the end.
 */
#include "media/audio_source.h"

#include <cmath>
#include <limits>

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

double StreamTime::seconds() const {
    if (num <= 0 || den <= 0) return std::nan("");
    // Multiplied in long double before dividing: 90000 ticks at 1/44100 s give about 2.0408 s.
    return static_cast<double>(static_cast<long double>(ticks) * num / den);
}

uint64_t StreamTime::frame_at(uint32_t rate) const {
    if (num <= 0 || den <= 0 || ticks <= 0) return 0;
    // ticks * num * rate in 128 bits cannot overflow; for example, 2 ticks of 1/3 s at 44100 Hz
    // give 88200 / 3 = 29400.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(ticks) * static_cast<unsigned>(num) * rate;
    const unsigned __int128 frame = scaled / static_cast<unsigned>(den);
    return frame > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(frame);
}

Result<std::unique_ptr<AudioSource>> open_audio_source(const fs::path& path, const SourceOptions& options,
                                                       const fs::path& named_as) {
    // The extension is taken from named_as when it is given, but the file read is always path.
    if (frame_decoder_reads(named_as.empty() ? path : named_as, options)) return detail::open_ape_source(path);
    return detail::open_ffmpeg_source(path, options, named_as);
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
        // An empty optional marks the end. Blocks are copied out at once, since each is valid only
        // until the next read.
        if (!*block) break;
        out.samples.insert(out.samples.end(), (*block)->samples.begin(), (*block)->samples.end());
    }
    out.sample_rate = (*source)->info().sample_rate;
    out.channels = (*source)->info().channels;
    return out;
}

}  // namespace kl
