/*
 * Cuts the signal into overlapping 2048-sample frames 1024 apart, multiplies each by a Hann window
 * and transforms it with one FFTW real-to-complex plan made per call. It then keeps the magnitudes
 * of the first 1024 bins, empties frames whose peak falls below the gate, and scales the rest to a
 * peak of 1. The plan and its aligned buffers belong to FftwBuffers. Only plan creation and
 * destruction go through the shared planner mutex; the per-frame execute runs outside it.
 */
#include "analysis/spectrogram.h"

#include <fftw3.h>

#include <cmath>
#include <mutex>

namespace kl {

namespace {

// FFTW's planner keeps global state: creating and destroying plans must be serialised.
// Executing a finished plan on buffers of our own (fftwf_execute_dft_r2c) is thread-safe.
std::mutex& planner_mutex() {
    static auto* m = new std::mutex;  // never destroyed: detached workers may still plan at exit
    return *m;
}

// Owns the FFTW input, output and plan for one call. When either allocation fails the plan stays
// null, which callers take as "cannot analyse"; the destructor frees whatever was allocated.
struct FftwBuffers {
    float* in = nullptr;
    fftwf_complex* out = nullptr;
    fftwf_plan plan = nullptr;

    FftwBuffers() {
        in = static_cast<float*>(fftwf_malloc(sizeof(float) * kSpectrogramWindow));
        out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (kSpectrogramWindow / 2 + 1)));
        if (in && out) {
            std::lock_guard lock(planner_mutex());
            plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kSpectrogramWindow), in, out, FFTW_ESTIMATE);
        }
    }
    ~FftwBuffers() {
        if (plan) {
            std::lock_guard lock(planner_mutex());
            fftwf_destroy_plan(plan);
        }
        fftwf_free(in);
        fftwf_free(out);
    }
    FftwBuffers(const FftwBuffers&) = delete;
    FftwBuffers& operator=(const FftwBuffers&) = delete;
};

std::vector<float> hann_window() {
    std::vector<float> w(kSpectrogramWindow);
    // Dividing by N-1 gives the symmetric form of the window: its first and last coefficients are
    // both 0.
    const double denom = static_cast<double>(kSpectrogramWindow - 1);
    for (size_t i = 0; i < kSpectrogramWindow; ++i)
        w[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * static_cast<double>(i) / denom)));
    return w;
}

}  // namespace

Spectrogram compute_spectrogram(std::span<const float> samples, float gate) {
    Spectrogram frames;
    const size_t n = samples.size();
    if (n < kSpectrogramWindow) return frames;

    const std::vector<float> window = hann_window();
    FftwBuffers fft;
    if (!fft.plan) return frames;  // out of memory inside FFTW: nothing can be analysed

    // Frames whose window fits wholly inside the signal: 4096 samples give (4096-2048)/1024+1 = 3
    // frames, starting at 0, 1024 and 2048.
    const size_t count = (n - kSpectrogramWindow) / kSpectrogramHop + 1;
    frames.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        const float* src = samples.data() + k * kSpectrogramHop;
        for (size_t i = 0; i < kSpectrogramWindow; ++i) fft.in[i] = src[i] * window[i];
        fftwf_execute(fft.plan);

        std::vector<float> mag(kSpectrogramBins);
        float peak = 0.0f;
        for (size_t b = 0; b < kSpectrogramBins; ++b) {
            const float m = std::hypot(fft.out[b][0], fft.out[b][1]);
            mag[b] = m;
            if (m > peak) peak = m;
        }
        // The gate is compared with the raw magnitude before normalisation, so it is in unscaled
        // units; a gated frame is pushed as an empty vector to keep frame k at index k.
        if (gate > peak) {
            frames.emplace_back();
            continue;
        }
        if (peak > 1e-6f)
            for (float& m : mag) m /= peak;
        frames.push_back(std::move(mag));
    }
    return frames;
}

}  // namespace kl
