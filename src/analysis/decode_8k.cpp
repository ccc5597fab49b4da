#include "analysis/decode_8k.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "media/ape_decoder.h"
#include "media/container.h"
#include "media/properties.h"
#include "media/samples.h"
#include "media/tags.h"

namespace kl {

namespace fs = std::filesystem;

std::vector<float> resample_to_8k(std::span<const float> x, uint32_t from_rate) {
    if (from_rate == 8000) return std::vector<float>(x.begin(), x.end());
    std::vector<float> out;
    if (from_rate == 0 || x.empty()) return out;
    const double ratio = static_cast<double>(from_rate) / 8000.0;
    const double count_f = std::floor(static_cast<double>(x.size()) / ratio);
    const size_t count = count_f >= 1.8446744073709552e19 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(count_f);
    const size_t m = x.size();
    out.reserve(std::min(count, m * 8 + 1));
    for (size_t i = 0; i < count; ++i) {
        const double p = ratio * static_cast<double>(i);
        const size_t j = static_cast<size_t>(std::floor(p));
        const double t = p - static_cast<double>(j);
        if (j + 1 < m)
            out.push_back(static_cast<float>((1.0 - t) * static_cast<double>(x[j]) + t * static_cast<double>(x[j + 1])));
        else if (j < m)
            out.push_back(x[j]);
        else
            break;  // every later position lies beyond the signal too
    }
    return out;
}

Result<DecodedAudio> decode_to_mono_8k(const fs::path& path, std::optional<uint64_t> limit) {
    DecodedAudio out;
    std::vector<float> mono;
    uint32_t rate = 0;
    uint16_t channels = 0;
    double declared = 0.0;
    uint64_t source_limit = std::numeric_limits<uint64_t>::max();
    auto set_limit = [&] {
        if (!limit) return;
        const double l = (static_cast<double>(rate) / 8000.0) * static_cast<double>(*limit);
        source_limit = l >= 1.8446744073709552e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(l);
    };
    auto reserve_for = [&](uint64_t frames) {
        uint64_t n = std::min<uint64_t>(frames + frames / 64 + 8192, source_limit);
        if (frames > 0 && n < (uint64_t{1} << 34)) reserve_samples(mono, static_cast<size_t>(n));
    };
    // Mixes one block on its own (a trailing short group still counts); false once the limit is reached.
    auto mix_block = [&](std::span<const float> x, uint16_t c) {
        if (c == 0) return true;
        const float div = static_cast<float>(c);
        for (size_t k = 0; k < x.size(); k += c) {
            float s = 0.0f;
            for (size_t j = k; j < std::min(x.size(), k + c); ++j) s += x[j];
            mono.push_back(s / div);
            if (limit && mono.size() >= source_limit) return false;
        }
        return true;
    };

    if (is_ape_path(path)) {
        auto dec = open_ape_decoder(path);
        if (!dec) return std::move(dec).take_error();
        const ApeStreamInfo info = (*dec)->info();
        rate = info.sample_rate;
        channels = info.channels;
        declared = static_cast<double>(info.duration_ms) / 1000.0;
        auto tags = read_ape_tags(path);
        if (!tags) return std::move(tags).take_error();
        out.tags = std::move(*tags);
        apply_tag_defaults(path, out.tags);
        set_limit();
        reserve_for(info.total_samples);
        for (uint32_t i = 0; i < info.total_frames; ++i) {
            auto bytes = (*dec)->decode_frame(i);
            if (!bytes) continue;
            std::vector<float> f = pcm_bytes_to_f32(*bytes, info.bits_per_sample);
            if (!mix_block(f, channels)) break;
        }
        out.format = "APE";
        out.bitrate_kbps = compute_bitrate_kbps(file_size_or_zero(path), declared);
    } else {
        auto media = probe_media_file(path);
        if (!media) return std::move(media).take_error();
        out.tags = read_file_tags(path).tags;
        apply_tag_defaults(path, out.tags);
        auto track = select_audio_track(**media);
        if (!track) return std::move(track).take_error();
        if (track->sample_rate == 0) return make_error("Unknown sample rate");
        if (track->channels == 0) return make_error("Unknown channels");
        rate = track->sample_rate;
        channels = track->channels;
        declared = track->frames ? static_cast<double>(*track->frames) / static_cast<double>(rate) : 0.0;
        const uint64_t size = file_size_or_zero(path);
        auto dec = open_track_decoder(*track);
        if (!dec) return make_error(format_decoder_error(dec.error()));
        out.bitrate_kbps = compute_bitrate_kbps(size, declared);
        set_limit();
        reserve_for(track->frames.value_or(0));
        auto s = run_packet_loop(
            **media, *track, **dec, PacketPolicy::Analysis, [&] { return !mono.empty(); },
            [&](const DecodedBlock& b) { return mix_block(b.samples, b.channels); });
        if (!s) return std::move(s).take_error();
        out.format = format_name(path);
    }

    if (rate < kMinSampleRate) return make_error(unsupported_rate_error(rate));
    out.samples = resample_to_8k(mono, rate);
    if (limit && out.samples.size() > *limit) out.samples.resize(static_cast<size_t>(*limit));
    // The energy is summed in 64-bit: over a long file a 32-bit sum stops growing.
    double sum = 0.0;
    for (float v : out.samples) sum += static_cast<double>(v * v);
    out.rms = out.samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(out.samples.size())));
    out.duration_secs = declared > 0.0 ? declared : static_cast<double>(mono.size()) / static_cast<double>(rate);
    return out;
}

}  // namespace kl
