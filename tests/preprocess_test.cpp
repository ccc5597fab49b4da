#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "analysis/preprocess.h"
#include "analysis/waveform.h"
#include "media/audio_source.h"
#include "media/samples.h"
#include "support/audio_fixtures.h"
#include "support/music_fixtures.h"
#include "support/test_support.h"

using namespace kltest;
namespace k = kl;

TEST(ResampleLinear, LengthsAndInterpolation) {
    using V = std::vector<float>;
    EXPECT_EQ(k::resample_linear(V{0, 1, 2, 3}, 2, 1), (V{0, 2}));
    EXPECT_EQ(k::resample_linear(V{0, 1, 2, 3, 4}, 2, 1), (V{0, 2, 4}));  // 2.5 rounds up; the last is copied
    EXPECT_EQ(k::resample_linear(V{0, 1}, 1, 2), (V{0, 0.5f, 1, 1}));
    EXPECT_EQ(k::resample_linear(V{1, 2, 3}, 5, 5), (V{1, 2, 3}));
    EXPECT_TRUE(k::resample_linear(V{}, 44100, 8000).empty());
    EXPECT_TRUE(k::resample_linear(V{1, 2}, 44100, 0).empty());
    EXPECT_EQ(k::resample_linear(V(44100, 0.5f), 44100, 8000).size(), 8000u);
    EXPECT_EQ(k::resample_linear(V(8000, 0.5f), 8000, 44100).size(), 44100u);
    EXPECT_TRUE(k::resample_linear(V{1}, 44100, 8000).empty());
    EXPECT_EQ(k::resample_linear(V{1, 1, 1}, 44100, 8000).size(), 1u);
}

TEST(TrimSilence, KeepsWholeBlocksFromFirstToLastLoud) {
    std::vector<float> x(4000, 0.0f);
    for (size_t i = 1000; i < 2000; ++i) x[i] = 0.5f;
    auto t = k::trim_silence(x);
    // block 1 (512..1023) holds the start, block 3 (1536..2047) the end
    ASSERT_EQ(t.size(), 2048u - 512u);
    EXPECT_EQ(t[1000 - 512], 0.5f);
    EXPECT_EQ(t[0], 0.0f);

    // The last loud block is the short final one: the signal keeps its end.
    std::vector<float> y(1100, 0.0f);
    y[1099] = 0.9f;
    auto u = k::trim_silence(y);
    EXPECT_EQ(u.size(), 1100u - 1024u);
    EXPECT_EQ(u.back(), 0.9f);

    EXPECT_TRUE(k::trim_silence(std::vector<float>(5000, 0.0009f)).empty());
    EXPECT_TRUE(k::trim_silence(std::vector<float>{}).empty());

    // A block whose 32-bit RMS is exactly 0.001 is loud; the next float below is not.
    // One non-zero sample a in 512: RMS = sqrt(a^2 / 512).
    auto block_rms = [](float a) { return std::sqrt((a * a) / 512.0f); };
    float a = 0.0226274f;
    while (block_rms(a) > 0.001f) a = std::nextafter(a, 0.0f);
    while (block_rms(a) < 0.001f) a = std::nextafter(a, 1.0f);
    ASSERT_EQ(block_rms(a), 0.001f);
    std::vector<float> edge(512, 0.0f);
    edge[100] = a;
    EXPECT_EQ(k::trim_silence(edge).size(), 512u);
    float below = a;
    while (block_rms(below) >= 0.001f) below = std::nextafter(below, 0.0f);
    edge[100] = below;
    EXPECT_TRUE(k::trim_silence(edge).empty());
}

TEST(NormalizeLoudness, GainThresholdAndLongSignals) {
    std::vector<float> quiet(1000, 0.0001f);
    EXPECT_EQ(k::normalize_loudness(quiet), 0.0001f);
    EXPECT_EQ(quiet[0], 0.0001f);  // not above the threshold: left as it is

    std::vector<float> x(1000, 0.3f);
    EXPECT_EQ(k::normalize_loudness(x), 0.3f);
    EXPECT_EQ(x[0], 0.15f);  // gain exactly 0.5

    std::vector<float> none;
    EXPECT_EQ(k::normalize_loudness(none), 0.0f);

    // Over 20 million samples a 32-bit sum of squares stalls near 2^22 and the RMS drops to
    // about 0.46; the 64-bit sum keeps it exact.
    std::vector<float> longer(20'000'000, 0.5f);
    EXPECT_EQ(k::normalize_loudness(longer), 0.5f);
}

TEST(PreprocessedAudio, DecodedTrimmedAndNormalised) {
    TempDir dir;
    // 1 s of silence, 2 s of tone, 1 s of silence, at 48 kHz stereo.
    auto wav = make_wav(dir / "a.wav", "2", 48000, 2, 16, "sine 440", "vol 0.4 pad 1 1");
    auto flac = encode(wav, Codec::Flac, dir / "a.flac");
    auto p = k::load_preprocessed_audio(flac);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->path, flac.string());
    EXPECT_EQ(p->sample_rate, 44100u);
    EXPECT_NEAR(static_cast<double>(p->samples.size()), 2.0 * 44100, 1024);
    EXPECT_EQ(p->duration_secs, p->samples.size() / 44100.0);
    EXPECT_NEAR(p->rms, 0.4 / std::sqrt(2.0), 0.01);
    double sum = 0;
    for (float v : p->samples) sum += double(v) * v;
    EXPECT_NEAR(std::sqrt(sum / p->samples.size()), 0.15, 1e-4);

    // The same audio as Monkey's Audio at 44.1 kHz gives the same analysis signal as its WAV.
    auto wav44 = make_wav(dir / "b.wav", "1.5", 44100, 2, 16, "pinknoise", "vol 0.3 pad 0.5 0.5");
    auto ape = encode(wav44, Codec::Ape, dir / "b.ape");
    auto a = k::load_preprocessed_audio(ape);
    auto w = k::load_preprocessed_audio(wav44);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(a->samples, w->samples);
    EXPECT_EQ(a->rms, w->rms);
}

TEST(PreprocessedAudio, SilenceIsAnEmptySignalNotAnError) {
    TempDir dir;
    auto wav = make_wav(dir / "s.wav", "2", 44100, 2, 16, "sine 440", "vol 0");
    auto p = k::load_preprocessed_audio(wav);
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(p->samples.empty());
    EXPECT_EQ(p->duration_secs, 0.0);
    EXPECT_EQ(p->rms, 0.0f);

    auto missing = k::load_preprocessed_audio(dir / "none.ogg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to open file: No such file or directory");
}

// Header values that lie about the file must not turn into huge allocations.
TEST(PreprocessedAudio, LyingHeadersNeitherExhaustMemoryNorFailAGoodFile) {
    TempDir dir;
    // A FLAC whose STREAMINFO claims 16e9 samples (64 GB of floats): the length is only a
    // hint for the buffer, and the real second of audio decodes.
    auto wav = make_wav(dir / "one.wav", "1", 44100, 1, 16, "sine 440");
    auto flac = encode(wav, Codec::Flac, dir / "one.flac");
    std::string bytes = kltest::read_file(flac);
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    const uint64_t claimed = 16000000000ull;  // 36 bits: low nibble of byte 21, bytes 22..25
    bytes[21] = static_cast<char>((static_cast<unsigned char>(bytes[21]) & 0xF0) | ((claimed >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<char>((claimed >> (24 - 8 * i)) & 0xFF);
    kltest::write_file(dir / "lying.flac", bytes);
    auto p = k::load_preprocessed_audio(dir / "lying.flac");
    ASSERT_TRUE(p) << p.error();
    EXPECT_NEAR(static_cast<double>(p->samples.size()), 44100.0, 2048.0);

    // A WAV declaring 8 Hz would be resampled up 5512 times: refused with a clear text.
    auto slow = make_wav(dir / "slow.wav", "1", 44100, 1, 16, "sine 440");
    std::string w = kltest::read_file(slow);
    size_t fmt = w.find("fmt ");
    ASSERT_NE(fmt, std::string::npos);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) w[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put32(fmt + 12, 8);       // sample rate
    put32(fmt + 16, 8 * 2);   // byte rate
    kltest::write_file(dir / "slow8.wav", w);
    auto s = k::load_preprocessed_audio(dir / "slow8.wav");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Unsupported sample rate: 8 Hz");
}

// The signal is built block by block as the decoder delivers; it must equal, bit for bit,
// the steps done one after another on the whole decoded file.
TEST(PreprocessedAudio, EqualsTheStepsTakenOneAfterAnother) {
    TempDir dir;
    struct Case {
        const char* name;
        int rate, channels;
        const char* synth;
        const char* effects;
    } cases[] = {
        {"stereo44.flac", 44100, 2, "pluck C3 pluck E3", "vol 0.5 pad 0.7 1.3"},  // several pieces at the rate
        {"stereo48.flac", 48000, 2, "pinknoise", "vol 0.2 pad 0.3 0.4"},          // resampled
        {"mono8.wav", 8000, 1, "sine 300", "vol 0.6 pad 2 0"},
        {"quiet44.wav", 44100, 1, "whitenoise", "vol 0.00005"},  // loud enough to keep, too quiet to scale
        {"six.wav", 44100, 6, "sine 200", "vol 0.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path wav = make_wav(dir / (std::string(c.name) + ".wav"), "14", c.rate, c.channels, 16, c.synth,
                                      c.effects);
        const fs::path file = std::string(c.name).ends_with(".flac") ? encode(wav, Codec::Flac, dir / c.name) : wav;
        auto whole = k::decode_to_interleaved(file);
        ASSERT_TRUE(whole) << whole.error();
        std::vector<float> mono;
        k::mix_to_mono(whole->samples, whole->channels, mono);
        std::vector<float> signal = k::resample_linear(mono, whole->sample_rate, 44100);
        signal = k::trim_silence(signal);
        const float rms = k::normalize_loudness(signal);

        auto p = k::load_preprocessed_audio(file);
        ASSERT_TRUE(p) << p.error();
        EXPECT_FALSE(p->too_long);
        ASSERT_EQ(p->samples.size(), signal.size());
        EXPECT_EQ(0, std::memcmp(p->samples.data(), signal.data(), signal.size() * sizeof(float)));
        EXPECT_EQ(p->rms, rms);
        EXPECT_EQ(p->waveform_peaks, k::waveform_envelope_text(signal));
        EXPECT_EQ(p->decoded_secs, static_cast<double>(mono.size()) / whole->sample_rate);
    }
}

TEST(PreprocessedAudio, RecordsTheLengthBeforeTheTrim) {
    TempDir dir;
    // 3 s of noise and 20 s of silence, in a FLAC that states no length.
    auto wav = make_wav(dir / "tail.wav", "3", 44100, 2, 16, "whitenoise", "vol 0.3 pad 0 20");
    auto flac = encode(wav, Codec::Flac, dir / "tail.flac");
    kltest::clear_flac_length(flac);
    auto p = k::load_preprocessed_audio(flac);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->decoded_secs, 23.0);
    EXPECT_NEAR(p->duration_secs, 3.0, 0.02);
}

// A small file can decode to hours: the decode ends once the stream passes the bound, and
// what it holds is asked for as it grows.
TEST(PreprocessedAudio, DecodeStopsPastItsBoundAndAsksForMemoryAsItGrows) {
    TempDir dir;
    struct Asked {
        uint64_t bytes = 0;
        k::DecodeBounds bounds(double max_seconds) {
            return {max_seconds, [this](uint64_t b) {
                        bytes += b;
                        return true;
                    }};
        }
    };
    const uint64_t piece = (uint64_t{1} << 19) * sizeof(float);

    // Five minutes of 8 kHz tone that a bound of one minute stops early.
    auto tone = kltest::make_long_wav(dir / "tone.wav", 300, 8000);
    Asked bounded;
    auto stopped = k::load_preprocessed_audio(tone, bounded.bounds(60));
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(stopped->too_long);
    EXPECT_TRUE(stopped->samples.empty());
    EXPECT_GT(stopped->decoded_secs, 60.0);
    EXPECT_LT(stopped->decoded_secs, 61.0);
    EXPECT_EQ(bounded.bytes, piece);  // 60 s of 8 kHz mono fit in one piece
    Asked whole;
    auto full = k::load_preprocessed_audio(tone, whole.bounds(300));  // the bound itself passes
    ASSERT_TRUE(full) << full.error();
    EXPECT_FALSE(full->too_long);
    EXPECT_EQ(full->decoded_secs, 300.0);
    // The mono signal, its 44.1 kHz copy and the result, all asked for.
    EXPECT_GE(whole.bytes, (300ull * 8000 + 2 * 300ull * 44100) * sizeof(float));

    // Twenty minutes of digital silence in 60 KB: pieces of one value cost nothing, so the
    // whole decode holds two pieces, not the 250 MB of its signals.
    auto silent = kltest::make_silent_flac(dir / "silent.flac", 1200, 8000);
    EXPECT_LT(fs::file_size(silent), 100000u);
    Asked bomb;
    auto s = k::load_preprocessed_audio(silent, bomb.bounds(std::numeric_limits<double>::infinity()));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->decoded_secs, 1200.0);
    EXPECT_TRUE(s->samples.empty());
    EXPECT_LE(bomb.bytes, 2 * piece);

    // Memory refused (the scan is ending): the decode ends with an error.
    auto refused = k::load_preprocessed_audio(tone, k::DecodeBounds{1e9, [](uint64_t) { return false; }});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Decoding stopped: the scan is ending");
}
