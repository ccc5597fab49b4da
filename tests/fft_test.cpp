/*
 * Checks compute_spectrogram on synthetic signals. It checks the frame count from 2048-sample
 * windows advanced by 1024 samples, and that each frame holds kSpectrogramBins magnitudes scaled
 * so the frame's peak is one. Frames whose peak falls below the gate come back empty but keep
 * their place in time. Results must match a direct DFT of Hann-windowed frames and come out
 * identical under concurrent calls. The sine helper builds test tones from a frequency, a sample
 * rate and an amplitude.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <thread>

#include "analysis/spectrogram.h"

using kl::compute_spectrogram;

namespace {

std::vector<float> sine(size_t n, double hz, double rate, float amp) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = amp * static_cast<float>(std::sin(2.0 * M_PI * hz * i / rate));
    return s;
}

}  // namespace

TEST(Spectrogram, FrameCountFollowsWholeWindows) {
    // For n of at least 2048 the count is (n - 2048) / 1024 + 1, otherwise 0: 3071 gives 1, 3072
    // gives 2 and 4096 gives 3.
    const std::pair<size_t, size_t> cases[] = {{0, 0}, {2047, 0}, {2048, 1}, {3071, 1}, {3072, 2}, {4096, 3}};
    for (auto [n, frames] : cases) {
        std::vector<float> s(n, 0.25f);
        // A gate of 0 keeps every frame, so only the count and the width of each frame are
        // checked.
        auto sp = compute_spectrogram(s, 0.0f);
        ASSERT_EQ(sp.size(), frames) << n;
        for (const auto& f : sp) EXPECT_EQ(f.size(), kl::kSpectrogramBins);
    }
}

TEST(Spectrogram, SilenceGateKeepsFramePlaces) {
    std::vector<float> zeros(5120, 0.0f);
    auto open = compute_spectrogram(zeros, 0.0f);  // P = 0 is not above 1e-6: zeros stay, nothing divided
    ASSERT_EQ(open.size(), 4u);
    for (const auto& f : open) {
        ASSERT_EQ(f.size(), 1024u);
        EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](float v) { return v == 0.0f; }));
    }
    // Any positive gate turns all-zero frames into empty vectors, yet the count stays 4, so each
    // frame keeps its position in time.
    auto gated = compute_spectrogram(zeros, 0.001f);
    ASSERT_EQ(gated.size(), 4u);
    for (const auto& f : gated) EXPECT_TRUE(f.empty());

    // Quiet first half, loud second half: only the quiet frames are gated.
    std::vector<float> mixed = sine(8192, 1000.0, 8000.0, 1e-7f);
    auto loud = sine(4096, 1000.0, 8000.0, 0.5f);
    std::copy(loud.begin(), loud.end(), mixed.begin() + 4096);
    // 8192 samples give (8192 - 2048) / 1024 + 1 = 7 frames. Frames 0 and 1 lie wholly in the
    // quiet half and frames 4 and 6 wholly in the loud half.
    auto sp = compute_spectrogram(mixed, 0.001f);
    ASSERT_EQ(sp.size(), 7u);
    EXPECT_TRUE(sp[0].empty());
    EXPECT_TRUE(sp[1].empty());
    EXPECT_FALSE(sp[4].empty());
    EXPECT_FALSE(sp[6].empty());
}

TEST(Spectrogram, GateEqualToPeakKeepsTheFrame) {
    // A constant c gives a DC peak of c * sum(window); read the raw peak from an ungated,
    // unnormalised run (values below 1e-6 are not divided), then gate at exactly that value.
    std::vector<float> tiny(2048, 1e-10f);
    auto raw = compute_spectrogram(tiny, 0.0f);
    ASSERT_EQ(raw.size(), 1u);
    float peak = *std::max_element(raw[0].begin(), raw[0].end());
    ASSERT_GT(peak, 0.0f);
    ASSERT_LE(peak, 1e-6f);
    // A gate equal to the peak keeps the frame while one float step above drops it, so the
    // comparison is inclusive.
    EXPECT_EQ(compute_spectrogram(tiny, peak)[0].size(), 1024u);
    EXPECT_TRUE(compute_spectrogram(tiny, std::nextafter(peak, 1.0f))[0].empty());
}

TEST(Spectrogram, SinePeaksAtItsBinNormalisedToOne) {
    // 1000 Hz sampled at 8000 Hz falls exactly on bin 1000 / 8000 * 2048 = 256, so each frame's
    // maximum sits there and normalisation makes it exactly 1.
    auto s = sine(8000 * 3, 1000.0, 8000.0, 0.3f);
    auto sp = compute_spectrogram(s, 0.001f);
    ASSERT_FALSE(sp.empty());
    for (const auto& f : sp) {
        ASSERT_EQ(f.size(), 1024u);
        auto it = std::max_element(f.begin(), f.end());
        EXPECT_EQ(it - f.begin(), 256);
        EXPECT_EQ(*it, 1.0f);
    }
}

TEST(Spectrogram, MatchesDirectTransformOfWindowedFrames) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> s(4096);
    for (float& v : s) v = d(rng);
    auto sp = compute_spectrogram(s, 0.0f);
    ASSERT_EQ(sp.size(), 3u);
    for (size_t k = 0; k < sp.size(); ++k) {
        std::vector<double> mag(1024);
        double peak = 0.0;
        for (size_t b = 0; b < 1024; ++b) {
            std::complex<double> acc = 0.0;
            for (size_t i = 0; i < 2048; ++i) {
                // Window and sample are multiplied in float, so the reference sees windowed input
                // at float precision before widening to double.
                float w = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / 2047.0)));
                double x = static_cast<double>(s[1024 * k + i] * w);
                // b * i is reduced modulo 2048 before scaling, which keeps the angle within one
                // turn and avoids precision loss from large products.
                acc += x * std::polar(1.0, -2.0 * M_PI * static_cast<double>(b * i % 2048) / 2048.0);
            }
            mag[b] = std::abs(acc);
            peak = std::max(peak, mag[b]);
        }
        // Reference magnitudes are divided by their own peak, as the function scales each frame;
        // 2e-5 absorbs float rounding.
        for (size_t b = 0; b < 1024; ++b) EXPECT_NEAR(sp[k][b], mag[b] / peak, 2e-5) << k << " " << b;
    }
}

TEST(Spectrogram, ConcurrentCallsAgreeWithASingleCall) {
    auto s = sine(8000 * 4, 440.0, 8000.0, 0.4f);
    const auto expected = compute_spectrogram(s, 0.001f);
    std::vector<std::thread> threads;
    // int rather than bool elements: std::vector<bool> packs bits, so threads writing neighbouring
    // entries would race.
    std::vector<int> same(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            bool all = true;
            // Exact equality: the output must not depend on which thread computes it or on other
            // calls running at the same time.
            for (int r = 0; r < 20; ++r) all = all && compute_spectrogram(s, 0.001f) == expected;
            same[t] = all;
        });
    for (auto& th : threads) th.join();
    for (int v : same) EXPECT_TRUE(v);
}
