// The audio source as a player uses it: what the stream declares, blocks of interleaved
// floats, and a seek whose landing the next block reports, through FFmpeg and through the
// Monkey's Audio frame decoder alike.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "media/audio_source.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"

using namespace kltest;

namespace {

// Everything left in the source, and where its first block starts (seconds, NaN when unknown).
struct ReadRest {
    std::vector<float> samples;
    double first_start = std::nan("");
};

ReadRest read_rest(kl::AudioSource& source) {
    ReadRest out;
    bool first = true;
    for (;;) {
        auto block = source.read();
        EXPECT_TRUE(block.ok()) << block.error();
        if (!block.ok() || !*block) break;
        const kl::AudioBlock& b = **block;
        EXPECT_EQ(b.channels, source.info().channels);
        if (first && b.start) {
            out.first_start = static_cast<double>(b.start->ticks) * b.start->num / b.start->den;
        }
        first = false;
        out.samples.insert(out.samples.end(), b.samples.begin(), b.samples.end());
    }
    return out;
}

}  // namespace

TEST(AudioSource, DeclaresReadsAndSeeksThroughEitherDecoder) {
    TempDir dir;
    // 20 s: the Monkey's Audio encoder's frames are 294912 samples long, so the file has three.
    auto wav = make_wav(dir / "tone.wav", "20", 44100, 2, 16, "pinknoise", "vol 0.4");
    struct Case {
        const char* name;
        Codec codec;
        const kl::SourceOptions* options;
        double seek_to;
        double landing_at_most;  // how far before the target a seek may land (seconds)
    };
    const Case cases[] = {
        {"tone.flac", Codec::Flac, &kl::kAnalysisSource, 12.3, 0.2},
        {"tone.ape", Codec::Ape, &kl::kAnalysisSource, 12.3, 294912.0 / 44100.0},
        {"tone.ape", Codec::Ape, &kl::kWaveformSource, 12.3, 294912.0 / 44100.0},  // through the container
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.options->monkeys_audio_frames ? " (frames)" : " (container)"));
        const fs::path file = fs::exists(dir / c.name) ? dir / c.name : encode(wav, c.codec, dir / c.name);
        const std::vector<float> ref = ffmpeg_decode_f32(file);

        auto source = kl::open_audio_source(file, *c.options);
        ASSERT_TRUE(source.ok()) << source.error();
        const kl::StreamInfo& info = (*source)->info();
        EXPECT_EQ(info.sample_rate, 44100u);
        EXPECT_EQ(info.channels, 2u);
        ASSERT_TRUE(info.frames.has_value());
        EXPECT_EQ(*info.frames, 20u * 44100u);
        EXPECT_NEAR(info.duration_secs, 20.0, 0.001);

        ReadRest all = read_rest(**source);
        EXPECT_EQ(all.samples, ref);
        EXPECT_EQ(all.first_start, 0.0);

        // The landing lies at or before the target, and the samples from there are the file's.
        ASSERT_TRUE((*source)->seek(c.seek_to).ok());
        ReadRest rest = read_rest(**source);
        ASSERT_FALSE(std::isnan(rest.first_start));
        EXPECT_LE(rest.first_start, c.seek_to);
        EXPECT_GE(rest.first_start, c.seek_to - c.landing_at_most);
        const size_t from = static_cast<size_t>(std::llround(rest.first_start * 44100)) * 2;
        ASSERT_EQ(rest.samples.size(), ref.size() - from);
        EXPECT_TRUE(std::equal(rest.samples.begin(), rest.samples.end(), ref.begin() + static_cast<ptrdiff_t>(from)));

        // Back to the start and past the end.
        ASSERT_TRUE((*source)->seek(0.0).ok());
        EXPECT_EQ(read_rest(**source).samples, ref);
        ASSERT_TRUE((*source)->seek(25.0).ok());
        EXPECT_LE(read_rest(**source).samples.size(), 294912u * 2);
    }
}

TEST(AudioSource, ProbeTellsTheDeclaredStreamWithoutDecoding) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "1.5", 48000, 1, 16, "sine 440");
    for (Codec codec : {Codec::Flac, Codec::Ape}) {
        const fs::path file = encode(wav, codec, dir / (codec == Codec::Flac ? "a.flac" : "a.ape"));
        auto info = kl::probe_stream(file);
        ASSERT_TRUE(info.ok()) << info.error();
        EXPECT_EQ(info->sample_rate, 48000u);
        EXPECT_EQ(info->channels, 1u);
        EXPECT_EQ(info->frames, std::optional<uint64_t>(72000));
        EXPECT_EQ(info->duration_secs, 1.5);
    }
    auto missing = kl::probe_stream(dir / "none.flac");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.kind(), kl::ErrorKind::NotFound);
    EXPECT_EQ(missing.error(), "Failed to open file: No such file or directory");
}

TEST(AudioSource, AStreamTimeConvertsToSecondsAndToAFrameWithoutOverflow) {
    struct Case {
        kl::StreamTime t;
        uint32_t rate;
        uint64_t frame;
        double seconds;
    };
    const Case cases[] = {
        {{220500, 1, 44100}, 44100, 220500, 5.0},
        {{70560000, 1, 14112000}, 44100, 220500, 5.0},  // MP3's time base, another rate
        {{-1024, 1, 44100}, 44100, 0, -1024 / 44100.0},  // before the start
        // A position more than a day into a file: ticks × rate passes 2^64.
        {{int64_t{1} << 50, 1, 1 << 30}, 1 << 20, uint64_t{1} << 40, double(int64_t{1} << 20)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.t.frame_at(c.rate), c.frame) << c.t.ticks;
        EXPECT_DOUBLE_EQ(c.t.seconds(), c.seconds) << c.t.ticks;
    }
    EXPECT_TRUE(std::isnan(kl::StreamTime{5, 0, 1}.seconds()));
    EXPECT_EQ((kl::StreamTime{5, 0, 1}.frame_at(44100)), 0u);
}
