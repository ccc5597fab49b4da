#include "analysis/fingerprint.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "analysis/detail/fingerprint.h"
#include "analysis/preprocess.h"

namespace kl {

using detail::FingerprintPeak;
using detail::kMaxPairDistance;
using detail::kMinPairDistance;
using detail::kPairsPerAnchor;
using detail::TokenPair;

namespace {

constexpr uint32_t kFingerprintRate = 8000;

// "x goes before y" for the two strongest-first orders: only a strictly greater value
// moves ahead; a NaN ranks after every number, so the order stays a strict weak one.
bool stronger(float x, float y) {
    bool xn = std::isnan(x), yn = std::isnan(y);
    if (xn || yn) return !xn && yn;
    return x > y;
}

}  // namespace

uint64_t detail::pair_token(const TokenPair& p) {
    uint32_t anchor = p.anchor_bin << 22;
    uint32_t target = (p.target_bin << 12) & 0x3FF000u;
    uint32_t dt = p.dt & 0xFFFu;
    return static_cast<uint64_t>(anchor | target | dt);
}

namespace {

// Peaks and pairs of a spectrogram, pairs in the order they are made.
std::vector<TokenPair> collect_pairs(const Spectrogram& spectrogram, float peak_min_magnitude, size_t peaks_per_frame) {
    // Peaks: strict local maxima above the floor, per frame strongest first, at most
    // peaks_per_frame of them; frames in ascending order.
    std::vector<FingerprintPeak> kept;
    std::vector<FingerprintPeak> frame_peaks;
    // For each frame, its kept peaks: kept[first[k] .. first[k] + count[k]).
    std::vector<uint32_t> first(spectrogram.size(), 0), count(spectrogram.size(), 0);
    for (size_t k = 0; k < spectrogram.size(); ++k) {
        const std::vector<float>& m = spectrogram[k];
        if (m.size() < 3) continue;
        frame_peaks.clear();
        for (size_t b = 1; b + 1 < m.size(); ++b) {
            float v = m[b];
            if (v > peak_min_magnitude && v > m[b - 1] && v > m[b + 1]) frame_peaks.push_back({k, b, v});
        }
        if (frame_peaks.size() >= 2) {
            std::stable_sort(frame_peaks.begin(), frame_peaks.end(),
                             [](const FingerprintPeak& a, const FingerprintPeak& b) {
                                 return stronger(a.magnitude, b.magnitude);
                             });
        }
        size_t keep = std::min(peaks_per_frame, frame_peaks.size());
        first[k] = static_cast<uint32_t>(kept.size());
        count[k] = static_cast<uint32_t>(keep);
        kept.insert(kept.end(), frame_peaks.begin(), frame_peaks.begin() + static_cast<std::ptrdiff_t>(keep));
    }

    // Pairs: each anchor with the peaks of frames anchor + 8 to anchor + 23, nearest frames
    // first, strongest target first, at most ten.
    std::vector<TokenPair> pairs;
    for (const FingerprintPeak& a : kept) {
        size_t made = 0;
        for (uint64_t t = a.frame + kMinPairDistance; t <= a.frame + kMaxPairDistance; ++t) {
            if (made == kPairsPerAnchor) break;
            if (t >= spectrogram.size()) break;
            for (uint32_t i = 0; i < count[t]; ++i) {
                const FingerprintPeak& b = kept[first[t] + i];
                pairs.push_back({static_cast<uint32_t>(a.bin), static_cast<uint32_t>(b.bin),
                                 static_cast<uint32_t>(t - a.frame), a.magnitude * b.magnitude,
                                 static_cast<uint32_t>(a.frame)});
                if (++made == kPairsPerAnchor) break;
            }
        }
    }

    return pairs;
}

Fingerprint select_tokens(const std::vector<TokenPair>& pairs, size_t token_cap) {
    // The token_cap strongest pairs, equal strengths in the order they were made: the
    // first n of a stable strongest-first sort.
    const size_t n = std::min(token_cap, pairs.size());
    std::vector<uint32_t> order(pairs.size());
    std::iota(order.begin(), order.end(), 0u);
    auto before = [&](uint32_t x, uint32_t y) {
        float sx = pairs[x].strength, sy = pairs[y].strength;
        if (stronger(sx, sy)) return true;
        if (stronger(sy, sx)) return false;
        return x < y;
    };
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), before);
    order.resize(n);

    // By token, stably; of equal tokens the first (strongest) stays with its position.
    std::vector<uint64_t> tokens(n);
    for (size_t i = 0; i < n; ++i) tokens[i] = detail::pair_token(pairs[order[i]]);
    std::vector<uint32_t> by_token(n);
    std::iota(by_token.begin(), by_token.end(), 0u);
    std::stable_sort(by_token.begin(), by_token.end(), [&](uint32_t x, uint32_t y) { return tokens[x] < tokens[y]; });

    Fingerprint fp;
    fp.tokens.reserve(n);
    fp.positions.reserve(n);
    for (uint32_t i : by_token) {
        if (!fp.tokens.empty() && fp.tokens.back() == tokens[i]) continue;
        fp.tokens.push_back(tokens[i]);
        fp.positions.push_back(pairs[order[i]].anchor_frame);
    }
    return fp;
}

}  // namespace

Fingerprint detail::fingerprint_from_spectrogram(const Spectrogram& spectrogram, float peak_min_magnitude,
                                         size_t peaks_per_frame, size_t token_cap) {
    return select_tokens(collect_pairs(spectrogram, peak_min_magnitude, peaks_per_frame), token_cap);
}

namespace {

// Whether the pairs of the first `frames` frames already decide the whole fingerprint.
// Magnitudes are normalised per frame, so no pair is stronger than 1.0; pairs of equal
// strength keep the order they were made in, and anchors are taken in frame order. So
// once token_cap pairs of strength 1.0 come from anchors whose every target frame lies
// inside the prefix, no later frame can change which pairs are kept.
bool prefix_decides(const std::vector<TokenPair>& pairs, size_t frames, size_t token_cap) {
    size_t full = 0;
    for (const TokenPair& p : pairs) {
        if (static_cast<uint64_t>(p.anchor_frame) + kMaxPairDistance >= frames) break;
        if (p.strength == 1.0f && ++full >= token_cap) return true;
    }
    return false;
}

}  // namespace

Fingerprint extract_fingerprint(std::span<const float> samples, float silence_threshold, float peak_min_magnitude,
                                size_t peaks_per_frame, size_t token_cap) {
    // The strongest pairs of music fill the cap from its first minute or so: analyse a
    // growing prefix first and stop as soon as it decides the result. Every frame of a
    // prefix equals the frame of the whole signal (frames and resampled samples depend
    // only on their own neighbourhood), so the answer is the same as for the whole.
    const double ratio = static_cast<double>(static_cast<float>(kAnalysisRate) / static_cast<float>(kFingerprintRate));
    if (token_cap > 0 && peaks_per_frame > 0) {
        for (size_t frames = 512; frames < (size_t{1} << 40); frames *= 2) {
            const size_t low_len = (frames - 1) * kSpectrogramHop + kSpectrogramWindow;
            // Input enough for the first low_len outputs, with room so none of them reaches
            // the prefix's last sample (where the resampler copies instead of interpolating).
            const size_t in_len = static_cast<size_t>(std::ceil(static_cast<double>(low_len + 1) * ratio)) + 4;
            if (in_len >= samples.size()) break;
            std::vector<float> low = resample_linear(samples.first(in_len), kAnalysisRate, kFingerprintRate);
            if (low.size() < low_len) break;
            low.resize(low_len);
            std::vector<TokenPair> pairs = collect_pairs(compute_spectrogram(low, silence_threshold),
                                                         peak_min_magnitude, peaks_per_frame);
            if (prefix_decides(pairs, frames, token_cap)) return select_tokens(pairs, token_cap);
        }
    }
    std::vector<float> low = resample_linear(samples, kAnalysisRate, kFingerprintRate);
    Spectrogram spectrogram = compute_spectrogram(low, silence_threshold);
    return detail::fingerprint_from_spectrogram(spectrogram, peak_min_magnitude, peaks_per_frame, token_cap);
}

}  // namespace kl
