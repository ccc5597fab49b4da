#include "analysis/preprocess.h"

#include <cmath>
#include <limits>

#include "media/audio_source.h"
#include "media/samples.h"

namespace kl {

namespace {

size_t saturating_count(float v) {
    if (!(v > 0.0f)) return 0;  // negative or NaN
    if (v >= static_cast<float>(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(v);
}

}  // namespace

std::vector<float> resample_linear(std::span<const float> x, uint32_t from_rate, uint32_t to_rate) {
    if (x.empty()) return {};
    if (from_rate == to_rate) return std::vector<float>(x.begin(), x.end());
    if (from_rate == 0 || to_rate == 0) return {};
    const float ratio = static_cast<float>(from_rate) / static_cast<float>(to_rate);
    const size_t n = x.size();
    const size_t out_len = saturating_count(std::round(static_cast<float>(n) / ratio));
    std::vector<float> out;
    reserve_samples(out, out_len);
    out.resize(out_len);
    for (size_t i = 0; i < out_len; ++i) {
        const float p = static_cast<float>(i) * ratio;
        const size_t j = saturating_count(std::floor(p));
        const float t = p - static_cast<float>(j);
        if (j + 1 < n) {
            const float a = (1.0f - t) * x[j];
            const float b = t * x[j + 1];
            out[i] = a + b;
        } else if (j < n) {
            out[i] = x[j];
        } else {
            out[i] = 0.0f;
        }
    }
    return out;
}

std::pair<size_t, size_t> silence_trim_range(std::span<const float> x) {
    constexpr size_t kBlock = 512;
    const size_t n = x.size();
    bool found = false;
    size_t first = 0, last = 0;
    for (size_t b = 0; b * kBlock < n; ++b) {
        const size_t start = b * kBlock;
        const size_t len = std::min(kBlock, n - start);
        float sum = 0.0f;
        for (size_t i = start; i < start + len; ++i) sum += x[i] * x[i];
        const float rms = std::sqrt(sum / static_cast<float>(len));
        if (rms >= 0.001f) {
            if (!found) first = b;
            found = true;
            last = b;
        }
    }
    if (!found) return {0, 0};
    return {first * kBlock, std::min(n, last * kBlock + kBlock)};
}

std::vector<float> trim_silence(std::span<const float> x) {
    auto [begin, end] = silence_trim_range(x);
    return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(begin), x.begin() + static_cast<std::ptrdiff_t>(end));
}

void trim_silence_in_place(std::vector<float>& x) {
    auto [begin, end] = silence_trim_range(x);
    if (begin > 0) std::copy(x.begin() + static_cast<std::ptrdiff_t>(begin), x.begin() + static_cast<std::ptrdiff_t>(end), x.begin());
    x.resize(end - begin);
}

float normalize_loudness(std::vector<float>& x) {
    if (x.empty()) return 0.0f;
    // Summed in 64-bit: over an hour of audio a 32-bit sum stops growing and the RMS comes out wrong.
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v * v);
    const float r = static_cast<float>(std::sqrt(sum / static_cast<double>(x.size())));
    if (r > 0.0001f) {
        const float g = 0.15f / r;
        for (float& v : x) v *= g;
    }
    return r;
}

Result<PreprocessedAudio> load_preprocessed_audio(const std::filesystem::path& path) {
    std::vector<float> mono;
    bool zero_channels = false;
    auto source = open_audio_source(path);
    if (!source) return std::move(source).take_error();
    const StreamInfo shape = (*source)->info();
    // Sized once from the declared length (with room for an estimate that falls short).
    const uint64_t frames = shape.frames.value_or(0);
    if (frames > 0 && frames < (uint64_t{1} << 34)) reserve_samples(mono, frames + frames / 64 + 8192);
    for (;;) {
        auto block = (*source)->read();
        if (!block) return std::move(block).take_error();
        if (!*block) break;
        const AudioBlock& b = **block;
        if (b.channels == 0) {
            zero_channels = true;
            continue;
        }
        mix_to_mono(b.samples, b.channels, mono);
    }
    if (shape.channels == 0 || zero_channels) return make_error("Audio file has 0 channels");
    if (shape.sample_rate == 0) return make_error("Unknown sample rate");
    if (shape.sample_rate < kMinSampleRate) return make_error(unsupported_rate_error(shape.sample_rate));

    PreprocessedAudio out;
    if (shape.sample_rate == kAnalysisRate) {
        out.samples = std::move(mono);  // already at the analysis rate: resampling would copy it unchanged
    } else {
        out.samples = resample_linear(mono, shape.sample_rate, kAnalysisRate);
        std::vector<float>().swap(mono);
    }
    trim_silence_in_place(out.samples);
    out.rms = normalize_loudness(out.samples);
    out.path = path.native();
    out.duration_secs = static_cast<double>(out.samples.size()) / 44100.0;
    out.sample_rate = kAnalysisRate;
    return out;
}

}  // namespace kl
