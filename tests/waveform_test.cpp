/*
 * Tests waveform analysis from decoded audio to its pyramid, the text envelope, and reading a PCM
 * window. Pyramid tests call build_pyramid_level and build_waveform_pyramid directly on hand-made
 * blocks to pin level sizes, sub-peak grouping and merging weighted by sample count. File tests
 * create WAVs with make_wav, encode them to other codecs, and check analyze_waveform and
 * read_pcm_window against durations, block counts and FFmpeg's own decode of the whole file. They
 * also pin the exact error texts for missing, unreadable and frameless files.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/detail/waveform.h"
#include "analysis/waveform.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"

using namespace kltest;
namespace k = kl;

namespace {

// Block fields in order: sample count 64, min, max, rms, low, mid, high; identical blocks make
// every merged value the same, so only sizes vary.
std::vector<k::detail::WaveformBlock> uniform_blocks(size_t count) {
    std::vector<k::detail::WaveformBlock> b(count);
    for (size_t i = 0; i < count; ++i) b[i] = {64, -0.5f, 0.5f, 0.25f, 0.5f, 0.3f, 0.2f};
    return b;
}

// Splits on commas; input with no comma, even empty input, gives one part, and a trailing comma
// gives a final empty part.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t c = s.find(',', start);
        out.push_back(s.substr(start, c - start));
        if (c == std::string::npos) break;
        start = c + 1;
    }
    return out;
}

// The FLAC file cut right after its metadata: a valid header and no audio frames.
fs::path flac_without_frames(const fs::path& flac, const fs::path& out) {
    std::string d = read_file(flac);
    // Offset 4 skips the four-byte FLAC stream marker; each metadata block then has a one-byte
    // header, whose top bit marks the last block, and a 24-bit big-endian length.
    size_t pos = 4;
    for (;;) {
        unsigned char h = static_cast<unsigned char>(d[pos]);
        size_t len = (static_cast<unsigned char>(d[pos + 1]) << 16) | (static_cast<unsigned char>(d[pos + 2]) << 8) |
                     static_cast<unsigned char>(d[pos + 3]);
        pos += 4 + len;
        // Stopping after the block flagged as last leaves pos on the first byte of the audio
        // frames, where the file is cut.
        if (h & 0x80) break;
    }
    write_file(out, d.substr(0, pos));
    return out;
}

}  // namespace

TEST(WaveformPyramid, LevelSizesAndQuarters) {
    // B = 1000: per = 4 for N = 300, so only 250 points; four quarters of one block each.
    auto l = k::detail::build_pyramid_level(uniform_blocks(1000), 300);
    EXPECT_EQ(l.bucketCount, 250u);
    ASSERT_EQ(l.peaks.size(), 250u);
    EXPECT_EQ(l.peaks[0].subPeaks.size(), 4u);

    // Five blocks a point: quarters of 2 + 2 + 1.
    auto five = k::detail::build_pyramid_level(uniform_blocks(1500), 300);
    // per = ceil(1500 / 300) = 5 blocks, which gives exactly 300 points.
    EXPECT_EQ(five.bucketCount, 300u);
    EXPECT_EQ(five.peaks[0].subPeaks.size(), 3u);

    // B = 10: every level has 10 points of one block with one sub-peak.
    auto p = k::detail::build_waveform_pyramid(uniform_blocks(10), 640, 8000);
    ASSERT_EQ(p.pyramid.size(), 6u);
    for (const auto& level : p.pyramid) {
        EXPECT_EQ(level.bucketCount, 10u);
        for (const auto& pt : level.peaks) EXPECT_EQ(pt.subPeaks.size(), 1u);
    }
    EXPECT_EQ(p.peaks.size(), 10u);
    // 10 blocks × 64 samples = 640 samples, and 640 / 8000 = 0.08 s, compared exactly.
    EXPECT_EQ(p.durationSeconds, 0.08);
    EXPECT_EQ(p.sampleRate, 8000u);

    // No blocks at all still gives nothing, not a crash.
    EXPECT_EQ(k::detail::build_pyramid_level({}, 300).bucketCount, 0u);
}

TEST(WaveformPyramid, MergingWeighsBySampleCount) {
    // Block one has 64 samples, rms 0.5 and is all low; block two has 32 samples, rms 0.25 and is
    // all mid. Merged rms = sqrt((64·0.25 + 32·0.0625) / 96) = sqrt(0.1875) ≈ 0.433, an average of
    // energy, not of rms values; band shares become 64/96 and 32/96.
    std::vector<k::detail::WaveformBlock> b = {{64, -0.2f, 0.4f, 0.5f, 1.0f, 0.0f, 0.0f}, {32, -0.9f, 0.1f, 0.25f, 0.0f, 1.0f, 0.0f}};
    auto l = k::detail::build_pyramid_level(b, 1);
    ASSERT_EQ(l.peaks.size(), 1u);
    const auto& pt = l.peaks[0];
    EXPECT_EQ(pt.min, -0.9f);
    EXPECT_EQ(pt.max, 0.4f);
    EXPECT_FLOAT_EQ(pt.rms, static_cast<float>(std::sqrt((64 * 0.25 + 32 * 0.0625) / 96.0)));  // energy
    EXPECT_FLOAT_EQ(pt.low, 64.0f / 96.0f);
    EXPECT_FLOAT_EQ(pt.mid, 32.0f / 96.0f);
    // Two blocks in one point put one block in each quarter, so each sub-peak copies its block
    // unchanged.
    ASSERT_EQ(pt.subPeaks.size(), 2u);
    EXPECT_EQ(pt.subPeaks[1].min, -0.9f);
    EXPECT_EQ(pt.subPeaks[1].rms, 0.25f);
}

TEST(WaveformAnalysis, BlockBoundariesAndSilence) {
    TempDir dir;
    // Durations of 64 and 65 samples at 8000 Hz: 64 fills one block exactly, while 65 spills one
    // sample into a second block that still counts as a point on every level.
    for (int n : {64, 65}) {
        auto wav = make_wav(dir / ("n" + std::to_string(n) + ".wav"), std::to_string(n) + "s", 8000, 1, 16, "sine 440",
                            "vol 0.5");
        auto p = k::analyze_waveform(wav);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->durationSeconds, n / 8000.0);
        EXPECT_EQ(p->sampleRate, 8000u);
        const size_t blocks = n == 64 ? 1 : 2;
        for (const auto& level : p->pyramid) {
            EXPECT_EQ(level.bucketCount, blocks);
            for (const auto& pt : level.peaks) EXPECT_EQ(pt.subPeaks.size(), 1u);
        }
    }

    auto silent = make_wav(dir / "silent.wav", "0.5", 44100, 2, 16, "sine 440", "vol 0");
    auto s = k::analyze_waveform(silent);
    ASSERT_TRUE(s) << s.error();
    // Silence must give exactly zero in every field, band shares included.
    for (const auto& pt : s->pyramid[0].peaks) {
        EXPECT_EQ(pt.min, 0.0f);
        EXPECT_EQ(pt.max, 0.0f);
        EXPECT_EQ(pt.rms, 0.0f);
        EXPECT_EQ(pt.low + pt.mid + pt.high, 0.0f);
    }

    // Channels in opposite phase cancel in the mono mix.
    std::string pcm;
    // 22050 frames at 44100 Hz make 0.5 s of a 440 Hz tone at amplitude 12000; each frame writes
    // the value and then its negation as little-endian 16-bit, left then right, so the mono mean
    // is exactly zero.
    for (int i = 0; i < 22050; ++i) {
        auto v = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 440 * i / 44100.0)));
        for (int16_t c : {v, static_cast<int16_t>(-v)}) {
            pcm += static_cast<char>(c & 0xFF);
            pcm += static_cast<char>((c >> 8) & 0xFF);
        }
    }
    // le32 writes a value as four little-endian bytes; the RIFF size is 36 header bytes plus the
    // data size.
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    write_file(dir / "phase.wav", "RIFF" + le32(36 + pcm.size()) + "WAVEfmt " + le32(16) +
                                      std::string("\x01\x00\x02\x00", 4) + le32(44100) + le32(44100 * 4) +
                                      std::string("\x04\x00\x10\x00", 4) + "data" + le32(pcm.size()) + pcm);
    auto ph = k::analyze_waveform(dir / "phase.wav");
    ASSERT_TRUE(ph) << ph.error();
    for (const auto& pt : ph->pyramid[1].peaks) EXPECT_EQ(pt.rms, 0.0f);
}

TEST(WaveformAnalysis, BandsFollowTheTone) {
    TempDir dir;
    auto low = k::analyze_waveform(make_wav(dir / "low.wav", "1", 44100, 1, 16, "sine 60", "vol 0.5"));
    auto high = k::analyze_waveform(make_wav(dir / "high.wav", "1", 44100, 1, 16, "sine 12000", "vol 0.5"));
    ASSERT_TRUE(low && high);
    // Point 150 of level 0's 230 sits mid-file, away from start and end effects.
    const auto& l = low->pyramid[0].peaks[150];
    const auto& h = high->pyramid[0].peaks[150];
    // A 60 Hz tone must put most of its energy in low and a 12 kHz tone most in high, and the
    // three shares sum to 1 when there is signal.
    EXPECT_GT(l.low, 0.5f);
    EXPECT_GT(h.high, 0.5f);
    EXPECT_NEAR(l.low + l.mid + l.high, 1.0f, 1e-4);
    float top = -1.0f;
    for (const auto& pt : low->pyramid[0].peaks) top = std::max(top, pt.max);
    // The loudest max matches the 0.5 volume within 0.01, so samples are scaled to −1..1.
    EXPECT_NEAR(top, 0.5f, 0.01f);
    // 44100 samples: 690 blocks; 300 points of 3 blocks make 230, 1200 of 1 make 690.
    EXPECT_EQ(low->pyramid[0].bucketCount, 230u);
    EXPECT_EQ(low->pyramid[1].bucketCount, 690u);
    EXPECT_EQ(low->pyramid[5].bucketCount, 690u);
}

TEST(WaveformAnalysis, EveryFormatAndTheErrors) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "2", 44100, 2, 16, "pinknoise", "vol 0.3");
    for (auto [name, codec] : {std::pair{"a.flac", Codec::Flac}, {"a.mp3", Codec::Mp3}, {"a.ape", Codec::Ape},
                               {"a.ogg", Codec::Vorbis}, {"a.m4a", Codec::Aac}}) {
        auto f = encode(wav, codec, dir / name);
        auto p = k::analyze_waveform(f);
        ASSERT_TRUE(p) << name << ": " << p.error();
        EXPECT_NEAR(p->durationSeconds, 2.0, 0.06) << name;
        // blocks = ceil(samples / 64), with samples taken from the measured duration; then per =
        // ceil(blocks / size) and points = ceil(blocks / per). For 2 s, 88200 samples give 1379
        // blocks; at a size of 300, per = 5 and there are 276 points.
        const auto blocks = static_cast<size_t>(std::ceil(std::llround(p->durationSeconds * 44100) / 64.0));
        for (size_t i = 0; i < 6; ++i) {
            const size_t per = (blocks + k::kPyramidSizes[i] - 1) / k::kPyramidSizes[i];
            EXPECT_EQ(p->pyramid[i].bucketCount, (blocks + per - 1) / per) << name << " level " << i;
        }
        EXPECT_EQ(p->peaks.size(), p->pyramid[1].peaks.size()) << name;
    }
    // A FLAC whose header states block sizes of 0 still shows its whole waveform.
    std::string d = read_file(dir / "a.flac");
    // Offset 8 lies past the stream marker and the first block's four-byte header; the four bytes
    // zeroed there are the block sizes it states.
    d.replace(8, 4, std::string(4, '\0'));
    write_file(dir / "broken.flac", d);
    auto b = k::analyze_waveform(dir / "broken.flac");
    ASSERT_TRUE(b) << b.error();
    // Despite the zeroed fields, the duration must still be exactly 2.0 s.
    EXPECT_EQ(b->durationSeconds, 2.0);

    auto missing = k::analyze_waveform(dir / "none.flac");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not open audio file: No such file or directory");
    write_file(dir / "text.mp3", "plain words, no audio");
    auto text = k::analyze_waveform(dir / "text.mp3");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().rfind("Could not identify audio file: ", 0), 0u) << text.error();
    // A valid header with no frames gives its own error, not the open or identify ones.
    auto empty = k::analyze_waveform(flac_without_frames(dir / "a.flac", dir / "noframes.flac"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Audio file contains no decodable samples");
}

TEST(WaveformEnvelope, TextForm) {
    // With no input, all 300 values are written as "0.0" with one decimal, unlike the two-decimal
    // form used otherwise.
    auto empty = k::waveform_envelope_text({});
    auto parts = split(empty);
    ASSERT_EQ(parts.size(), 300u);
    for (const auto& p : parts) EXPECT_EQ(p, "0.0");

    // The single sample lands in segment 0 and reads 1.00 after scaling by the peak; the 299 empty
    // segments read 0.00.
    auto one = split(k::waveform_envelope_text(std::vector<float>{0.5f}));
    ASSERT_EQ(one.size(), 300u);
    EXPECT_EQ(one[0], "1.00");
    for (size_t i = 1; i < 300; ++i) EXPECT_EQ(one[i], "0.00");

    // 600 values give two per segment, so the 300 loud ones fill segments 0 to 149.
    std::vector<float> x(600, 0.0f);
    std::fill(x.begin(), x.begin() + 300, 0.5f);
    auto half = split(k::waveform_envelope_text(x));
    for (size_t i = 0; i < 150; ++i) EXPECT_EQ(half[i], "1.00");
    for (size_t i = 150; i < 300; ++i) EXPECT_EQ(half[i], "0.00");

    // At most 1e-5 is left unscaled.
    auto faint = split(k::waveform_envelope_text(std::vector<float>(3000, 0.000009f)));
    EXPECT_EQ(faint[0], "0.00");

    // A ramp: each value is the segment's RMS over the peak, with two decimals.
    std::vector<float> ramp(3000);
    // 3000 values give ten per segment; segments of 0.25 over a peak of 0.5 read 0.50.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = (i < 1500) ? 0.25f : 0.5f;
    auto r = split(k::waveform_envelope_text(ramp));
    EXPECT_EQ(r[0], "0.50");
    EXPECT_EQ(r[299], "1.00");
}

TEST(PcmDetail, WindowStartAndSamples) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "3", 44100, 2, 16, "pinknoise", "vol 0.4");
    auto flac = encode(wav, Codec::Flac, dir / "a.flac");
    const auto ref = ffmpeg_decode_f32(wav);  // interleaved stereo
    // Reference mono frame: the mean of left and right, clamped to −1..1, compared exactly with
    // what read_pcm_window returns.
    auto mono = [&](size_t frame) {
        float m = (ref[2 * frame] + ref[2 * frame + 1]) / 2.0f;
        return std::clamp(m, -1.0f, 1.0f);
    };
    auto expect_from = [&](const k::PcmDetail& d, size_t first, size_t n) {
        ASSERT_EQ(d.samples.size(), n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(d.samples[i], mono(first + i)) << i;
    };
    struct Case {
        double center, window;
        double start;
    };
    // start = center − window/2, with the window at least 0.01: 1.0 − 0.25 = 0.75, 1.0 − 0.005 =
    // 0.995, and 0.002 − 0.005 is negative and clamps to 0.
    const Case cases[] = {
        {1.0, 0.5, 0.75},        // a plain window
        {1.0, 0.0, 0.995},       // a window below 0.01 counts as 0.01
        {1.0, -3.0, 0.995},
        {0.002, 0.01, 0.0},      // clamped to the start of the file
    };
    for (const fs::path& file : {wav, flac}) {
        for (const auto& c : cases) {
            auto d = k::read_pcm_window(file, c.center, c.window, 500);
            ASSERT_TRUE(d) << d.error();
            EXPECT_EQ(d->sampleRate, 44100u);
            EXPECT_DOUBLE_EQ(d->startSeconds, c.start) << file << " " << c.center;
            SCOPED_TRACE(file.string() + " center " + std::to_string(c.center) + " window " + std::to_string(c.window));
            // The 1e-9 keeps a start × rate product that floating error puts just under a whole
            // number from flooring one frame early.
            expect_from(*d, static_cast<size_t>(std::floor(c.start * 44100 + 1e-9)), 500);  // whole frames dropped
        }
        // Near the end: only what is left.
        auto tail = k::read_pcm_window(file, 3.0 - 0.005, 0.01, 100000);
        ASSERT_TRUE(tail) << tail.error();
        expect_from(*tail, 132300 - 441, 441);
        // No samples asked for.
        auto none = k::read_pcm_window(file, 1.0, 0.5, 0);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->samples.empty());
        EXPECT_EQ(none->startSeconds, 0.75);
    }
    // A lossy file whose seek lands on a frame boundary: the frames in front are dropped.
    auto mp3 = encode(wav, Codec::Mp3, dir / "a.mp3");
    // The start is expected near 2.0 − 0.25 = 1.75 s, with 0.03 s of slack.
    auto m = k::read_pcm_window(mp3, 2.0, 0.5, 1000);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->samples.size(), 1000u);
    EXPECT_NEAR(m->startSeconds, 1.75, 0.03);

    auto missing = k::read_pcm_window(dir / "none.wav", 1, 1, 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not open audio file: No such file or directory");
}

// Every format: the samples of a window sit where FFmpeg's own decode of the whole file
// puts them (encoder delay, start padding and start times included), and after the first
// decoded packet they are that decode's values.
TEST(PcmDetail, SamplesSitWhereAWholeFileDecodePutsThem) {
    TempDir dir;
    // Noise switched on and off three times a second: its onsets make the Vorbis encoder
    // switch block sizes, and FFmpeg then stamps some blocks with times that do not match
    // the frames decoded before them.
    auto wav = make_wav(dir / "n.wav", "34", 44100, 2, 16, "square 3", "synth 34 pinknoise amod vol 0.4");
    const std::pair<const char*, Codec> encoded[] = {
        {"n.flac", Codec::Flac}, {"n.mp3", Codec::Mp3},  {"n.ogg", Codec::Vorbis}, {"n.m4a", Codec::Aac},
        {"n.ape", Codec::Ape},   {"alac.m4a", Codec::Alac}, {"n.aac", Codec::Adts}, {"n.wma", Codec::Wma},
        {"opus.ogg", Codec::Opus},
    };
    std::vector<fs::path> files{wav};
    for (const auto& [name, codec] : encoded) files.push_back(encode(wav, codec, dir / name));
    constexpr size_t kWanted = 16384;
    constexpr size_t kWarmUp = 4096;  // longer than the first packet of any of these decoders
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const auto ref = ffmpeg_decode_f32(file);  // interleaved stereo
        // Mono reference from the whole-file decode, mixed and clamped the same way as the
        // returned samples.
        std::vector<float> mono(ref.size() / 2);
        for (size_t i = 0; i < mono.size(); ++i) mono[i] = std::clamp((ref[2 * i] + ref[2 * i + 1]) / 2.0f, -1.0f, 1.0f);
        // One window near the start, where delay and padding shift samples, and one that needs a
        // seek 30 s into the 34 s file.
        for (double center : {0.5, 30.0}) {
            SCOPED_TRACE("center " + std::to_string(center));
            auto d = k::read_pcm_window(file, center, 0.5, kWanted);
            ASSERT_TRUE(d) << d.error();
            ASSERT_EQ(d->samples.size(), kWanted);
            // Where the returned samples lie in the whole decode: the offset that matches best.
            const double placed = d->startSeconds * d->sampleRate;
            int64_t best = -1;
            double best_err = 1e30;
            // Searches 3000 frames either side of the claimed start, never below 0, for the offset
            // whose samples after warm-up match best; each inner loop stops once its error passes
            // the best so far.
            for (int64_t f = std::max<int64_t>(static_cast<int64_t>(placed) - 3000, 0); f < placed + 3000; ++f) {
                double err = 0;
                for (size_t i = kWarmUp; i < kWanted && err < best_err; ++i)
                    err += std::abs(static_cast<double>(d->samples[i]) - mono[static_cast<size_t>(f) + i]);
                if (err < best_err) best_err = err, best = f;
            }
            // The best offset must lie within one frame of the reported start.
            EXPECT_NEAR(static_cast<double>(best), placed, 1.0);
            size_t differ = 0;
            // Past warm-up, every sample must equal the reference exactly, not just closely.
            for (size_t i = kWarmUp; i < kWanted; ++i) differ += d->samples[i] != mono[static_cast<size_t>(best) + i];
            EXPECT_EQ(differ, 0u);
        }
    }
}
