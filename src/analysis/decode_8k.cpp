/*
 * Decodes an audio file into one mono signal at 8000 Hz and gathers the facts shown beside it:
 * tags with their defaults, format name, bitrate, RMS and duration. Tags are read and the source
 * is opened before any samples are decoded. Each block's interleaved channels are averaged into
 * mono, and decoding stops early once enough source-rate samples exist for the requested limit.
 * The mono signal is then resampled linearly and cut to the limit.
 */
#include "analysis/decode_8k.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "media/audio_source.h"
#include "media/properties.h"
#include "media/samples.h"
#include "media/tags.h"

namespace kl {

namespace fs = std::filesystem;

// Output i reads position ratio·i, blending its two neighbours. For example, 44100 Hz gives a
// ratio of 5.5125, so 1000 samples make floor(1000/5.5125) = 181 outputs.
std::vector<float> resample_to_8k(std::span<const float> x, uint32_t from_rate) {
    if (from_rate == 8000) return std::vector<float>(x.begin(), x.end());
    std::vector<float> out;
    if (from_rate == 0 || x.empty()) return out;
    const double ratio = static_cast<double>(from_rate) / 8000.0;
    const double count_f = std::floor(static_cast<double>(x.size()) / ratio);
    // Casting a double at or above 2^64 to size_t is undefined, so such counts saturate.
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
    double declared = 0.0;
    uint64_t source_limit = std::numeric_limits<uint64_t>::max();
    auto set_limit = [&] {
        if (!limit) return;
        // The limit is scaled to source-rate samples. For example, at 44100 Hz a limit of 8000
        // outputs becomes a source_limit of 44100.
        const double l = (static_cast<double>(rate) / 8000.0) * static_cast<double>(*limit);
        source_limit = l >= 1.8446744073709552e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(l);
    };
    auto reserve_for = [&](uint64_t frames) {
        // The reservation adds 1/64 plus 8192 samples of slack and is capped by source_limit. It
        // is skipped when the frame count is unknown (0) or very large.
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

    auto source = open_audio_source(path);
    if (!source) return std::move(source).take_error();
    auto tags = read_tags(path);
    if (!tags) return std::move(tags).take_error();
    out.tags = std::move(tags->tags);
    apply_tag_defaults(path, out.tags);
    const StreamInfo& info = (*source)->info();
    rate = info.sample_rate;
    declared = info.duration_secs;
    out.format = format_name(path);
    out.bitrate_kbps = compute_bitrate_kbps(file_size_or_zero(path), declared);
    // This must follow the assignment of rate: with rate still 0, source_limit would be 0 and
    // mixing would stop after the first sample.
    set_limit();
    reserve_for(info.frames.value_or(0));
    for (;;) {
        auto block = (*source)->read();
        if (!block) return std::move(block).take_error();
        if (!*block || !mix_block((*block)->samples, (*block)->channels)) break;
    }

    if (rate < kMinSampleRate) return make_error(unsupported_rate_error(rate));
    out.samples = resample_to_8k(mono, rate);
    // Resampling can leave a few samples more than the limit, so the result is cut back to it.
    if (limit && out.samples.size() > *limit) out.samples.resize(static_cast<size_t>(*limit));
    // The energy is summed in 64-bit: over a long file a 32-bit sum stops growing.
    double sum = 0.0;
    for (float v : out.samples) sum += static_cast<double>(v * v);
    out.rms = out.samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(out.samples.size())));
    // A declared duration wins; otherwise the duration is counted from mono, which covers only
    // what was decoded before any early stop.
    out.duration_secs = declared > 0.0 ? declared : static_cast<double>(mono.size()) / static_cast<double>(rate);
    return out;
}

}  // namespace kl
