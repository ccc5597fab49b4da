#include "analysis/preprocess.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "analysis/waveform.h"
#include "media/audio_source.h"
#include "media/samples.h"

namespace kl {

namespace {

size_t saturating_count(float v) {
    if (!(v > 0.0f)) return 0;  // negative or NaN
    if (v >= static_cast<float>(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(v);
}

// Linear interpolation in 32-bit floats, output length round(n * to / from); the rates
// differ and neither is 0. step(i, at) is output sample i, `at(j)` giving input sample j.
size_t resampled_length(size_t n, uint32_t from_rate, uint32_t to_rate) {
    const float ratio = static_cast<float>(from_rate) / static_cast<float>(to_rate);
    return saturating_count(std::round(static_cast<float>(n) / ratio));
}

struct LinearStep {
    size_t n;
    float ratio;

    LinearStep(size_t n_in, uint32_t from_rate, uint32_t to_rate)
        : n(n_in), ratio(static_cast<float>(from_rate) / static_cast<float>(to_rate)) {}
    // floor(p) as a count, for the p >= 0 of output positions: truncation is the floor there
    // and needs no library call.
    static size_t whole(float p) {
        return p < 1.8e19f ? static_cast<size_t>(p) : std::numeric_limits<size_t>::max();
    }
    // The first input sample that output sample i reads.
    size_t first_input(size_t i) const { return whole(static_cast<float>(i) * ratio); }
    template <class At>
    float operator()(size_t i, At&& at) const {
        const float p = static_cast<float>(i) * ratio;
        const size_t j = whole(p);
        const float t = p - static_cast<float>(j);
        if (j + 1 < n) {
            const float a = (1.0f - t) * at(j);
            const float b = t * at(j + 1);
            return a + b;
        }
        if (j < n) return at(j);
        return 0.0f;
    }
};

}  // namespace

std::vector<float> resample_linear(std::span<const float> x, uint32_t from_rate, uint32_t to_rate) {
    if (x.empty()) return {};
    if (from_rate == to_rate) return std::vector<float>(x.begin(), x.end());
    if (from_rate == 0 || to_rate == 0) return {};
    std::vector<float> out;
    const size_t out_len = resampled_length(x.size(), from_rate, to_rate);
    reserve_samples(out, out_len);
    out.resize(out_len);
    const LinearStep step(x.size(), from_rate, to_rate);
    for (size_t i = 0; i < out_len; ++i) out[i] = step(i, [&](size_t j) { return x[j]; });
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

namespace {

// Piece memory a thread gave back, for its next decodes: fresh memory costs a page fault and
// the kernel's zeroing of every page, more than the decode's own passes over it. Kept up to
// a bound; freed when the thread ends.
class PiecePool {
public:
    static constexpr size_t kKept = 32;
    std::unique_ptr<float[]> take(size_t samples) {
        if (kept_.empty()) return std::make_unique_for_overwrite<float[]>(samples);
        std::unique_ptr<float[]> p = std::move(kept_.back());
        kept_.pop_back();
        return p;
    }
    void give(std::unique_ptr<float[]> p) {
        if (p && kept_.size() < kKept) kept_.push_back(std::move(p));
    }

private:
    std::vector<std::unique_ptr<float[]>> kept_;
};

PiecePool& thread_pieces() {
    thread_local PiecePool pool;
    return pool;
}

// A long signal in pieces of kPiece samples: it grows without copying, a full piece whose
// samples all have the same bits is kept as that one value, and pieces are let go from the
// front once read. New memory is asked of the bounds first.
class PiecedSignal {
public:
    static constexpr size_t kShift = 19;
    static constexpr size_t kPiece = size_t{1} << kShift;  // 2 MiB of samples

    explicit PiecedSignal(const DecodeBounds& bounds) : bounds_(bounds) {}
    PiecedSignal(const PiecedSignal&) = delete;
    PiecedSignal& operator=(const PiecedSignal&) = delete;
    ~PiecedSignal() {
        for (Piece& p : pieces_) thread_pieces().give(std::move(p.data));
        thread_pieces().give(std::move(spare_));
    }

    size_t size() const { return size_; }

    // Reads samples at growing positions, a piece at a time.
    class Reader {
    public:
        explicit Reader(const PiecedSignal& s) : s_(s) {}
        float operator()(size_t i) {
            if (i - base_ >= kPiece) load(i);
            return data_ ? data_[i - base_] : value_;
        }

    private:
        void load(size_t i) {
            const Piece& p = s_.pieces_[i >> kShift];
            base_ = i & ~(kPiece - 1);
            data_ = p.data.get();
            value_ = p.value;
        }
        const PiecedSignal& s_;
        size_t base_ = std::numeric_limits<size_t>::max() / 2;
        const float* data_ = nullptr;
        float value_ = 0.0f;
    };

    // Room for up to `want` more samples at the end; empty when the bounds refused memory.
    std::span<float> room(size_t want) {
        if (pieces_.empty() || fill_ == kPiece) {
            if (!pieces_.empty()) seal_last();
            if (!new_piece()) return {};
        }
        return {pieces_.back().data.get() + fill_, std::min(want, kPiece - fill_)};
    }
    void commit(size_t n) {
        fill_ += n;
        size_ += n;
    }
    // Calls f(data, value, count) for each run of stored samples from `from` to `to`, a
    // piece of one value as (nullptr, value, count); a piece is released once passed.
    template <class F>
    void each_piece(size_t from, size_t to, F&& f) {
        while (from < to) {
            const size_t k = from >> kShift, off = from & (kPiece - 1);
            const size_t n = std::min(to - from, kPiece - off);
            Piece& p = pieces_[k];
            f(p.data ? p.data.get() + off : nullptr, p.value, n);
            from += n;
            if (off + n == kPiece) release_piece(k);
        }
    }
    // Lets go of every piece wholly before sample i.
    void release_before(size_t i) {
        for (size_t k = released_; k < (i >> kShift) && k + 1 < pieces_.size(); ++k) release_piece(k);
    }

private:
    struct Piece {
        std::unique_ptr<float[]> data;
        float value = 0.0f;
    };

    bool new_piece() {
        std::unique_ptr<float[]> data = std::move(spare_);
        if (!data) {
            if (bounds_.grow && !bounds_.grow(kPiece * sizeof(float))) return false;
            data = thread_pieces().take(kPiece);
        }
        pieces_.push_back(Piece{std::move(data), 0.0f});
        fill_ = 0;
        return true;
    }
    // A full piece of one value keeps only the value; its memory serves the next piece.
    void seal_last() {
        Piece& p = pieces_.back();
        const uint32_t first = std::bit_cast<uint32_t>(p.data[0]);
        for (size_t i = 1; i < kPiece; ++i)
            if (std::bit_cast<uint32_t>(p.data[i]) != first) return;
        p.value = p.data[0];
        spare_ = std::move(p.data);
    }
    void release_piece(size_t k) {
        thread_pieces().give(std::move(pieces_[k].data));
        released_ = std::max(released_, k + 1);
    }

    const DecodeBounds& bounds_;
    std::vector<Piece> pieces_;
    std::unique_ptr<float[]> spare_;
    size_t fill_ = 0;  // samples in the last piece
    size_t size_ = 0;
    size_t released_ = 0;
};

// The silence trim and the loudness of the analysis signal, taken as its samples go by,
// with the arithmetic of silence_trim_range and normalize_loudness: 512-sample blocks
// summed in 32-bit, the kept samples summed in 64-bit in order from the first kept one.
class TrimAndLoudness {
public:
    static constexpr size_t kBlock = 512;

    void add(float v) { add(&v, 1); }
    void add(const float* x, size_t n) {
        while (n > 0) {
            const size_t take = std::min(n, kBlock - block_len_);
            // Within a block the sums stay in registers; before a loud block is found the
            // 64-bit sum is the block's own.
            float block_sum = block_sum_;
            double run = found_ ? run_ : block_run_;
            for (size_t i = 0; i < take; ++i) {
                const float sq = x[i] * x[i];
                block_sum += sq;
                run += static_cast<double>(sq);
            }
            block_sum_ = block_sum;
            (found_ ? run_ : block_run_) = run;
            block_len_ += take;
            x += take;
            n -= take;
            if (block_len_ == kBlock) end_block();
        }
    }
    // The kept range [first, second) of the n samples added.
    std::pair<size_t, size_t> finish(size_t n) {
        if (block_len_ > 0) end_block();
        if (!found_) return {0, 0};
        return {first_ * kBlock, std::min(n, last_ * kBlock + kBlock)};
    }
    // The RMS of `count` kept samples (call after finish).
    float kept_rms(size_t count) const {
        if (count == 0) return 0.0f;
        return static_cast<float>(std::sqrt(kept_sum_ / static_cast<double>(count)));
    }

private:
    void end_block() {
        const float rms = std::sqrt(block_sum_ / static_cast<float>(block_len_));
        if (rms >= 0.001f) {
            if (!found_) {
                found_ = true;
                first_ = block_;
                run_ = block_run_;  // summed from 0 in order, as from the first kept sample
            }
            last_ = block_;
            kept_sum_ = run_;
        }
        block_sum_ = 0.0f;
        block_run_ = 0.0;
        block_len_ = 0;
        ++block_;
    }

    float block_sum_ = 0.0f;
    double block_run_ = 0.0;  // the current block's 64-bit sum, until a loud block is found
    double run_ = 0.0;        // from the first loud block on
    double kept_sum_ = 0.0;   // run_ at the end of the last loud block
    size_t block_len_ = 0, block_ = 0;
    size_t first_ = 0, last_ = 0;
    bool found_ = false;
};

Error refused() { return make_error("Decoding stopped: the scan is ending"); }

// Appends the mono mix of one block to `out` (mix_frames) and hands the new
// samples to `each(data, count)`. False when the bounds refused memory.
template <class Each>
bool mix_into(std::span<const float> x, uint16_t channels, PiecedSignal& out, Each&& each) {
    const size_t frames = x.size() / channels;
    for (size_t k = 0; k < frames;) {
        std::span<float> room = out.room(frames - k);
        if (room.empty()) return false;
        mix_frames(x.data() + k * channels, room.size(), channels, room.data());
        each(room.data(), room.size());
        out.commit(room.size());
        k += room.size();
    }
    return true;
}

}  // namespace

Result<PreprocessedAudio> load_preprocessed_audio(const std::filesystem::path& path, const DecodeBounds& bounds) {
    auto source = open_audio_source(path, kAnalysisSource);
    if (!source) return std::move(source).take_error();
    const StreamInfo shape = (*source)->info();
    const uint32_t rate = shape.sample_rate;
    // At the analysis rate the decoded signal is the analysis signal: its trim and loudness
    // are taken while decoding. At other rates they are taken while resampling.
    const bool at_analysis_rate = rate == kAnalysisRate;
    PiecedSignal mono(bounds);
    TrimAndLoudness stats;
    bool zero_channels = false;
    for (;;) {
        auto block = (*source)->read();
        if (!block) return std::move(block).take_error();
        if (!*block) break;
        const AudioBlock& b = **block;
        if (b.channels == 0) {
            zero_channels = true;
            continue;
        }
        const bool ok = at_analysis_rate
                            ? mix_into(b.samples, b.channels, mono, [&](const float* x, size_t n) { stats.add(x, n); })
                            : mix_into(b.samples, b.channels, mono, [](const float*, size_t) {});
        if (!ok) return refused();
        if (rate > 0 && static_cast<double>(mono.size()) / static_cast<double>(rate) > bounds.max_seconds) {
            PreprocessedAudio out;
            out.path = path.native();
            out.decoded_secs = static_cast<double>(mono.size()) / static_cast<double>(rate);
            out.too_long = true;
            return out;
        }
    }
    if (shape.channels == 0 || zero_channels) return make_error("Audio file has 0 channels");
    if (rate == 0) return make_error("Unknown sample rate");
    if (rate < kMinSampleRate) return make_error(unsupported_rate_error(rate));
    const size_t decoded = mono.size();

    // The signal at the analysis rate.
    std::optional<PiecedSignal> resampled;
    if (!at_analysis_rate && decoded > 0) {
        resampled.emplace(bounds);
        const LinearStep step(decoded, rate, kAnalysisRate);
        const size_t out_len = resampled_length(decoded, rate, kAnalysisRate);
        PiecedSignal::Reader read(mono);
        for (size_t i = 0; i < out_len;) {
            std::span<float> room = resampled->room(out_len - i);
            if (room.empty()) return refused();
            mono.release_before(step.first_input(i));
            for (float& y : room) y = step(i++, read);
            stats.add(room.data(), room.size());
            resampled->commit(room.size());
        }
    }
    PiecedSignal& signal = resampled ? *resampled : mono;
    const size_t n = resampled ? resampled->size() : (at_analysis_rate ? decoded : 0);

    // Trim and normalise in one pass that writes the result; then its envelope.
    const auto [begin, end] = stats.finish(n);
    const size_t count = end - begin;
    PreprocessedAudio out;
    out.rms = stats.kept_rms(count);
    const bool scale = out.rms > 0.0001f;
    const float g = scale ? 0.15f / out.rms : 1.0f;
    if (count > 0 && bounds.grow && !bounds.grow(count * sizeof(float))) return refused();
    reserve_samples(out.samples, count);
    signal.release_before(begin);
    // Each piece is read once: it is scaled in place and appended (no zero-filled result
    // to write over).
    signal.each_piece(begin, end, [&](float* src, float value, size_t k) {
        if (src) {
            if (scale)
                for (size_t i = 0; i < k; ++i) src[i] *= g;
            out.samples.insert(out.samples.end(), src, src + k);
        } else {
            out.samples.insert(out.samples.end(), k, scale ? value * g : value);
        }
    });
    out.path = path.native();
    out.duration_secs = static_cast<double>(count) / 44100.0;
    out.sample_rate = kAnalysisRate;
    out.decoded_secs = static_cast<double>(decoded) / static_cast<double>(rate);
    out.waveform_peaks = waveform_envelope_text(out.samples);
    return out;
}

}  // namespace kl
