/*
 * Decodes a whole audio file block by block. Monkey's Audio files go through the APE frame
 * decoder, and every other file goes through the restricted FFmpeg container, its first audio
 * track and a track decoder driven by the packet loop. decode_to_interleaved gathers those blocks
 * into one interleaved buffer.
 */
#include "media/decode.h"

#include <limits>

#include "media/ape_decoder.h"
#include "media/samples.h"

namespace kl {

Result<StreamShape> decode_file_blocks(const fs::path& path, const std::function<bool()>& collected_any,
                                       const BlockSink& sink, const OpenSink& on_open) {
    if (is_ape_path(path)) {
        auto dec = open_ape_decoder(path);
        if (!dec) return std::move(dec).take_error();
        const ApeStreamInfo& info = (*dec)->info();
        StreamShape shape{info.sample_rate, info.channels};
        if (on_open) on_open(shape, info.total_samples);
        // A sink that returns false ends the loop early, and the shape is still returned as a
        // success.
        for (uint32_t i = 0; i < info.total_frames; ++i) {
            auto bytes = (*dec)->decode_frame(i);
            if (!bytes) continue;  // a damaged frame is left out
            std::vector<float> f = pcm_bytes_to_f32(*bytes, info.bits_per_sample);
            if (f.empty()) continue;
            if (!sink(DecodedBlock{f, info.channels, info.sample_rate, std::numeric_limits<int64_t>::min()})) break;
        }
        return shape;
    }
    auto media = probe_media_file(path);
    if (!media) return std::move(media).take_error();
    auto track = select_audio_track(**media);
    if (!track) return std::move(track).take_error();
    // Both checks come before on_open and before any block, so callers never see a zero rate or
    // channel count.
    if (track->sample_rate == 0) return make_error("Unknown sample rate");
    if (track->channels == 0) return make_error("Unknown channels");
    auto dec = open_track_decoder(*track);
    if (!dec) return make_error(format_decoder_error(dec.error()));
    StreamShape shape{track->sample_rate, track->channels};
    // Unknown container lengths reach on_open as 0.
    if (on_open) on_open(shape, track->frames.value_or(0));
    if (auto s = run_packet_loop(**media, *track, **dec, PacketPolicy::Analysis, collected_any, sink); !s)
        return std::move(s).take_error();
    return shape;
}

Result<InterleavedAudio> decode_to_interleaved(const fs::path& path) {
    InterleavedAudio out;
    auto shape = decode_file_blocks(
        path, [&] { return !out.samples.empty(); },
        [&](const DecodedBlock& b) {
            out.samples.insert(out.samples.end(), b.samples.begin(), b.samples.end());
            return true;
        });
    if (!shape) return std::move(shape).take_error();
    out.sample_rate = shape->sample_rate;
    out.channels = shape->channels;
    return out;
}

}  // namespace kl
