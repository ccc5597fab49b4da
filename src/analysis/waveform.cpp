/*
 * Builds waveform views of an audio file from a decoded source that is opened through
 * open_for_waveform. analyze_waveform mixes every frame to mono and feeds WaveformBlockBuilder,
 * which accumulates fixed-size blocks holding min, max, RMS and low/mid/high band shares.
 * build_waveform_pyramid then merges those blocks into one level per entry of kPyramidSizes, each
 * bucket carrying up to four sub-peaks. waveform_envelope_text turns an in-memory signal into 300
 * comma-separated normalised RMS values. read_pcm_window decodes a short mono stretch around a
 * given time, seeking only when the source says seeking keeps the samples.
 */
#include "analysis/waveform.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/detail/waveform.h"
#include "base/json_writer.h"
#include "media/audio_source.h"

namespace kl {

using detail::WaveformBlock;
using detail::WaveformBlockBuilder;

namespace {

// Waveform views read every file through the container with the repair reader, so a FLAC
// file whose header understates its block sizes shows the waveform of the audio that plays.
Result<std::unique_ptr<AudioSource>> open_for_waveform(const std::filesystem::path& path) {
    return open_audio_source(path, kWaveformSource);
}

// The declared rate, or 44100 when the stream declares none.
uint32_t rate_of(const AudioSource& source) {
    return source.info().sample_rate > 0 ? source.info().sample_rate : 44100;
}

// The frame's mean over its channels, clamped to [-1, 1].
inline float mono_of(const float* frame, uint16_t channels) {
    // channels must be above 0; every caller skips blocks whose channel count is 0 before calling
    // this.
    float s = 0.0f;
    for (uint16_t c = 0; c < channels; ++c) s += frame[c];
    s /= static_cast<float>(channels);
    return std::clamp(s, -1.0f, 1.0f);
}

// Summary of a run of blocks: extremes, RMS, and band shares averaged by sample count.
struct Merged {
    float min, max, rms, low, mid, high;
};

// Weights each block by its sample count and merges RMS through energy. For example, blocks of 100
// samples at RMS 0.2 and 300 at RMS 0.4 give sqrt((4+48)/400) ≈ 0.361. An empty range yields min
// 1, max -1 and zeros.
Merged merge_blocks(const std::vector<WaveformBlock>& b, size_t begin, size_t end) {
    float mn = 1.0f, mx = -1.0f;
    uint64_t w = 0;
    double e = 0.0, lo = 0.0, mi = 0.0, hi = 0.0;
    for (size_t i = begin; i < end; ++i) {
        const WaveformBlock& k = b[i];
        mn = std::min(mn, k.min);
        mx = std::max(mx, k.max);
        const double n = static_cast<double>(k.n);
        w += k.n;
        e += n * static_cast<double>(k.rms * k.rms);
        lo += n * static_cast<double>(k.low);
        mi += n * static_cast<double>(k.mid);
        hi += n * static_cast<double>(k.high);
    }
    Merged m{mn, mx, 0.0f, 0.0f, 0.0f, 0.0f};
    if (w > 0) {
        const double W = static_cast<double>(w);
        m.rms = static_cast<float>(std::sqrt(e / W));
        m.low = static_cast<float>(lo / W);
        m.mid = static_cast<float>(mi / W);
        m.high = static_cast<float>(hi / W);
    }
    return m;
}

// NaN and non-positive values give 0; values of 2^64 or more clamp to the largest size_t instead
// of overflowing the cast.
size_t saturating_index(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 1.8446744073709552e19) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(v);
}

}  // namespace

// ---- blocks

void detail::WaveformBlockBuilder::add(float x) {
    // A one-pole low-pass with coefficient 0.025 plus half the first difference as the high band.
    // mid is whatever remains, so low + mid + high equals x for every sample.
    low_ = low_ + (x - low_) * 0.025f;
    const float high = (x - prev_) * 0.5f;
    prev_ = x;
    const float mid = x - low_ - high;
    min_ = std::min(min_, x);
    max_ = std::max(max_, x);
    sx_ += static_cast<double>(x * x);
    sl_ += static_cast<double>(low_ * low_);
    sm_ += static_cast<double>(mid * mid);
    sh_ += static_cast<double>(high * high);
    ++n_;
    ++total_;
    if (n_ == detail::kWaveformBlockSize) close_block();
}

void detail::WaveformBlockBuilder::finish() {
    // Flushes a partial last block, so the final block may hold fewer than kWaveformBlockSize
    // samples; merge_blocks weights it by its own n.
    if (n_ > 0) close_block();
}

void detail::WaveformBlockBuilder::close_block() {
    const double n = static_cast<double>(n_);
    const float rms = static_cast<float>(std::sqrt(sx_ / n));
    const float low = static_cast<float>(std::sqrt(sl_ / n));
    const float mid = static_cast<float>(std::sqrt(sm_ / n));
    const float high = static_cast<float>(std::sqrt(sh_ / n));
    // The band RMS values become shares of their sum. The 1e-6 floor makes a silent block give
    // shares of about 0 instead of dividing by zero.
    const float total = high + (low + mid);
    const float norm = std::max(total, 1e-6f);
    blocks_.push_back(WaveformBlock{n_, min_, max_, rms, low / norm, mid / norm, high / norm});
    // min and max restart inverted so the next sample sets both; total_ is not reset, so it counts
    // every sample added.
    min_ = 1.0f;
    max_ = -1.0f;
    sx_ = sl_ = sm_ = sh_ = 0.0;
    n_ = 0;
}

// ---- pyramid

PyramidLevel detail::build_pyramid_level(const std::vector<WaveformBlock>& blocks, size_t nominal) {
    const size_t B = blocks.size();
    // per = ceil(B/k), so the bucket count can come out below nominal. For example, B=10 and
    // nominal 6 give per=2 and only 5 buckets, since the sixth starts at 10 and the loop breaks.
    // bucketCount is therefore taken from peaks.size().
    size_t k = std::min(B, nominal);
    // With no blocks, k becomes 1 and per becomes 0; the first bucket is empty and the level has
    // no peaks.
    if (k == 0) k = 1;
    const size_t per = (B + k - 1) / k;
    PyramidLevel level;
    level.peaks.reserve(k);
    for (size_t p = 0; p < k; ++p) {
        const size_t start = p * per;
        const size_t end = std::min(B, (p + 1) * per);
        if (start >= end) break;
        const Merged all = merge_blocks(blocks, start, end);
        WaveformPoint pt{all.min, all.max, all.rms, all.low, all.mid, all.high, {}};
        const size_t S = end - start;
        // Quarters are ceil(S/4) blocks each, so short buckets get fewer sub-peaks. S=3 gives
        // three of one block, and S=5 gives [0,2), [2,4), [4,5), with the fourth skipped.
        const size_t q = (S + 3) / 4;
        for (size_t j = 0; j < 4; ++j) {
            const size_t qs = start + j * q;
            const size_t qe = std::min(end, start + (j + 1) * q);
            if (qs >= qe) continue;
            const Merged m = merge_blocks(blocks, qs, qe);
            pt.subPeaks.push_back(WaveformSubPeak{m.min, m.max, m.rms, m.low, m.mid, m.high});
        }
        level.peaks.push_back(std::move(pt));
    }
    level.bucketCount = level.peaks.size();
    return level;
}

WaveformPyramid detail::build_waveform_pyramid(const std::vector<WaveformBlock>& blocks, uint64_t total_samples,
                                               uint32_t sample_rate) {
    WaveformPyramid w;
    for (size_t n : kPyramidSizes) w.pyramid.push_back(detail::build_pyramid_level(blocks, n));
    // The flat peaks list repeats the pyramid's second level.
    w.peaks = w.pyramid[1].peaks;
    // sample_rate is above 0 from analyze_waveform, because rate_of falls back to 44100 and a
    // block's rate replaces it only when positive.
    w.durationSeconds = static_cast<double>(total_samples) / static_cast<double>(sample_rate);
    w.sampleRate = sample_rate;
    return w;
}

Result<WaveformPyramid> analyze_waveform(const std::filesystem::path& path) {
    auto source = open_for_waveform(path);
    if (!source) return std::move(source).take_error();
    uint32_t rate = rate_of(**source);
    WaveformBlockBuilder builder;
    for (;;) {
        auto block = (*source)->read();
        if (!block) return std::move(block).take_error();
        if (!*block) break;
        const AudioBlock& b = **block;
        // The last block's declared rate wins over the stream's declared rate.
        if (b.sample_rate > 0) rate = b.sample_rate;
        if (b.channels == 0) continue;
        const size_t frames = b.samples.size() / b.channels;
        for (size_t i = 0; i < frames; ++i) builder.add(mono_of(b.samples.data() + i * b.channels, b.channels));
    }
    builder.finish();
    if (builder.blocks().empty()) return make_error("Audio file contains no decodable samples");
    return detail::build_waveform_pyramid(builder.blocks(), builder.total_samples(), rate);
}

// ---- envelope

std::string waveform_envelope_text(std::span<const float> x) {
    constexpr size_t kPoints = 300, kSide = 4;
    std::string out;
    const size_t L = x.size();
    if (L == 0) {
        out.reserve(kPoints * 4);
        for (size_t i = 0; i < kPoints; ++i) {
            if (i) out += ',';
            out += "0.0";
        }
        return out;
    }
    // Point i covers [first[i], first[i] + count[i]).
    size_t first[kPoints], count[kPoints];
    // Point i covers [floor(i*step), floor((i+1)*step)). L=900 gives step 3 and points [3i, 3i+3).
    // With L=150 the step is held at 1, so points 150 to 299 start at or past L and get count 0.
    const double step = std::max(static_cast<double>(L) / 300.0, 1.0);
    for (size_t i = 0; i < kPoints; ++i) {
        const size_t s = saturating_index(std::floor(step * static_cast<double>(i)));
        const size_t e = std::min(L, saturating_index(std::floor(step * static_cast<double>(i + 1))));
        first[i] = s;
        count[i] = s < L && e > s ? e - s : 0;
    }
    // Summed in 64-bit (one point of an hour-long signal covers half a million samples),
    // each point in its own order; four points side by side, so their sums overlap in time.
    double sums[kPoints] = {};
    // Works on four points per pass, and 300 divides evenly by 4. The shared prefix is summed
    // interleaved and each remainder after it, so every point's sum is still taken in its own
    // index order.
    for (size_t i = 0; i < kPoints; i += kSide) {
        size_t common = count[i];
        for (size_t k = 1; k < kSide; ++k) common = std::min(common, count[i + k]);
        const float* p0 = x.data() + first[i];
        const float* p1 = x.data() + first[i + 1];
        const float* p2 = x.data() + first[i + 2];
        const float* p3 = x.data() + first[i + 3];
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        for (size_t m = 0; m < common; ++m) {
            a0 += static_cast<double>(p0[m] * p0[m]);
            a1 += static_cast<double>(p1[m] * p1[m]);
            a2 += static_cast<double>(p2[m] * p2[m]);
            a3 += static_cast<double>(p3[m] * p3[m]);
        }
        double* acc[kSide] = {&a0, &a1, &a2, &a3};
        for (size_t k = 0; k < kSide; ++k) {
            const float* p = x.data() + first[i + k];
            double a = *acc[k];
            for (size_t m = common; m < count[i + k]; ++m) a += static_cast<double>(p[m] * p[m]);
            sums[i + k] = a;
        }
    }
    float values[kPoints];
    float peak = 0.0f;
    for (size_t i = 0; i < kPoints; ++i) {
        // Each point's RMS; the set is scaled to a peak of 1 only when that peak is above 1e-5,
        // otherwise the raw values are written.
        const float v = count[i] > 0 ? static_cast<float>(std::sqrt(sums[i] / static_cast<double>(count[i]))) : 0.0f;
        values[i] = v;
        peak = std::max(peak, v);
    }
    if (peak > 1e-5f)
        for (float& v : values) v /= peak;
    out.reserve(kPoints * 5);
    for (size_t i = 0; i < kPoints; ++i) {
        if (i) out += ',';
        out += format_fixed(values[i], 2);
    }
    return out;
}

// ---- PCM detail

Result<PcmDetail> read_pcm_window(const std::filesystem::path& path, double center_seconds, double window_seconds,
                                  uint64_t max_samples) {
    auto source = open_for_waveform(path);
    if (!source) return std::move(source).take_error();
    const uint32_t rate = rate_of(**source);

    // The window is at least 0.01 s, and a NaN width becomes 0.01 s.
    const double window = std::isnan(window_seconds) ? 0.01 : std::max(window_seconds, 0.01);
    double start = center_seconds - window * 0.5;
    if (!(start > 0.0)) start = 0.0;  // negative or NaN

    // A decoder whose samples after a seek differ from a decode from the start is read from
    // the start, and so is a stream whose landing the source cannot place.
    bool seeked = (*source)->info().seek_keeps_samples;
    // A seek is made only when the source says its samples after seeking match a decode from the
    // start.
    if (seeked)
        if (auto s = (*source)->seek(start); !s) return make_error("Could not seek in audio: " + s.error());

    PcmDetail out;
    out.sampleRate = rate;
    out.samples.reserve(static_cast<size_t>(std::min<uint64_t>(max_samples, 65536)));
    bool first = true;
    double reached = std::nan("");
    uint64_t skip = 0;
    for (;;) {
        auto block = (*source)->read();
        if (!block) return std::move(block).take_error();
        if (!*block) break;
        const AudioBlock& b = **block;
        if (first) {
            // The first block after a seek carries no start time, so the file is reopened and read
            // from the beginning without seeking.
            if (seeked && !b.start) {
                auto again = open_for_waveform(path);
                if (!again) return std::move(again).take_error();
                source = std::move(again);
                seeked = false;
                continue;
            }
            first = false;
            // Where decoding goes on: the first block's place on the timeline.
            if (b.start && b.start->num > 0 && b.start->den > 0) {
                const StreamTime& t = *b.start;
                // Skips the frames between where decoding landed and the requested start. With
                // ticks 90000, num 1, den 90000, rate 44100 and start 1.5 s, the decoder landed at
                // 1.0 s (44100 frames), so 66150-44100 = 22050 frames are skipped. The 1.8e19 cap
                // keeps the cast within uint64_t.
                reached = static_cast<double>(static_cast<long double>(t.ticks) * t.num / t.den);
                const long double landed_frames = static_cast<long double>(t.ticks) * t.num * rate / t.den;
                const long double d = static_cast<long double>(start) * rate - landed_frames;
                skip = d > 0 ? static_cast<uint64_t>(std::min<long double>(d, 1.8e19L)) : 0;
            }
            // A max_samples of 0 ends after the first block with no samples but with startSeconds
            // set.
            if (max_samples == 0) break;
        }
        if (b.channels == 0) continue;
        bool full = false;
        const size_t frames = b.samples.size() / b.channels;
        for (size_t i = 0; i < frames; ++i) {
            if (skip > 0) {
                --skip;
                continue;
            }
            out.samples.push_back(mono_of(b.samples.data() + i * b.channels, b.channels));
            if (out.samples.size() >= max_samples) {
                full = true;
                break;
            }
        }
        if (full) break;
    }
    // Reports the requested start, or the landing point when decoding began later than it.
    out.startSeconds = std::isnan(reached) ? start : std::max(start, reached);
    return out;
}

}  // namespace kl
