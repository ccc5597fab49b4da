// Fingerprint extraction: peak picking, pairing limits, the strongest pairs and the token
// layout on crafted spectrograms, and whole extractions of signals generated with sox.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "analysis/detail/fingerprint.h"
#include "analysis/fingerprint.h"
#include "analysis/preprocess.h"
#include "support/audio_fixtures.h"
#include "support/music_fixtures.h"
#include "support/test_support.h"

namespace {

using kl::Fingerprint;
using kl::Spectrogram;

// Used as a magnitude in the peak cases, where NaN must neither be a peak nor make its neighbour
// one, and as a sample value in the non-finite extraction cases.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds the expected token for an anchor bin, a target bin and a frame distance. The two fields
// after the distance are zero, and the tests compare only the token value that comes back.
uint64_t token(uint32_t anchor, uint32_t target, uint32_t dt) {
    return kl::detail::pair_token({anchor, target, dt, 0.0f, 0});
}

// `frames` silent frames; set(frame, bin, value) fills in magnitudes.
struct Spec {
    Spectrogram s;
    explicit Spec(size_t frames) : s(frames) {}
    // The first write to a frame fills it with 1024 zero bins, so a frame never set stays empty
    // and counts as silent. The bin must be below 1024. It returns *this so calls chain, as in the
    // pair tests.
    Spec& set(size_t frame, size_t bin, float v) {
        if (s[frame].empty()) s[frame].assign(1024, 0.0f);
        s[frame][bin] = v;
        return *this;
    }
};

// Every fingerprint keeps these, whatever it was made from.
void expect_well_formed(const Fingerprint& fp, size_t token_cap) {
    // An assertion rather than an expectation, so the loop below never indexes past the positions.
    ASSERT_EQ(fp.tokens.size(), fp.positions.size());
    EXPECT_LE(fp.tokens.size(), token_cap);
    for (size_t i = 0; i < fp.tokens.size(); ++i) {
        uint64_t t = fp.tokens[i];
        // Strictly ascending, so a fingerprint never holds the same token twice.
        if (i) {
            EXPECT_LT(fp.tokens[i - 1], t) << "at " << i;
        }
        // The anchor occupies bits 22 to 31, so any token of 2^32 or more would mean an anchor bin
        // above 1023.
        EXPECT_LT(t, uint64_t{1} << 32);
        // For example, token(256, 256, 8) is 256<<22 | 256<<12 | 8, which decodes back to anchor
        // 256, target 256 and dt 8.
        uint64_t dt = t & 0xFFF, target = (t >> 12) & 0x3FF, anchor = t >> 22;
        // Targets lie 8 to 23 frames after their anchor, the range TenPairsFromTheNearestFrames
        // exercises.
        EXPECT_GE(dt, 8u);
        EXPECT_LE(dt, 23u);
        // Bins 0 and 1023 are never peaks, so both ends of a pair lie in 1 to 1022.
        EXPECT_GE(anchor, 1u);
        EXPECT_LE(anchor, 1022u);
        EXPECT_GE(target, 1u);
        EXPECT_LE(target, 1022u);
    }
}

TEST(FingerprintTokens, Layout) {
    // 1022 and 23 are the largest bin and distance that expect_well_formed accepts, and each stays
    // inside its own field.
    EXPECT_EQ(token(1022, 1, 23), (uint64_t{1022} << 22) | (1u << 12) | 23u);
    EXPECT_EQ(token(5, 1022, 8), (uint64_t{5} << 22) | (uint64_t{1022} << 12) | 8u);
    // Shifts and masks keep ten bits of each bin and twelve of the distance.
    EXPECT_EQ(token(1025, 1025, 0x1008), token(1, 1, 8));
}

TEST(FingerprintPeaks, OnlyStrictMaximaAboveTheFloorArePeaks) {
    // Frame 0 holds the candidate anchors, frame 8 one target at bin 500.
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, float>> anchor_frame;
        float floor;
        std::set<uint32_t> anchors;  // anchor bins that pair with the target
    };
    // "equal to the floor" shows a magnitude must exceed the floor strictly. The plateau and
    // equal-neighbour cases show a peak must be greater than both neighbours. In the edge case,
    // the 1.0 values at bins 0 and 1023 also keep bins 1 and 1022 from being peaks. With a
    // negative floor the zeros pass the floor but are not strict maxima, so only bin 300 pairs.
    const Case cases[] = {
        {"a lone maximum", {{100, 0.5f}}, 0.0001f, {100}},
        {"equal to the floor", {{100, 0.25f}}, 0.25f, {}},
        {"just above the floor", {{100, std::nextafter(0.25f, 1.0f)}}, 0.25f, {100}},
        {"a plateau of two", {{100, 0.5f}, {101, 0.5f}}, 0.0001f, {}},
        {"equal to one neighbour", {{99, 0.2f}, {100, 0.5f}, {101, 0.5f}, {102, 0.2f}}, 0.0001f, {}},
        {"bin 0 and bin 1023", {{0, 1.0f}, {1, 0.1f}, {1022, 0.1f}, {1023, 1.0f}}, 0.0001f, {}},
        {"bins 1 and 1022", {{1, 1.0f}, {1022, 1.0f}}, 0.0001f, {1, 1022}},
        {"NaN is never a peak, nor beside one", {{100, kNaN}, {200, 0.5f}, {201, kNaN}}, 0.0001f, {}},
        {"negative floor: a zero is no peak among zeros", {{300, 0.5f}}, -1.0f, {300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh nine-frame spectrogram per case puts the target exactly 8 frames after frame 0,
        // so every token must have distance 8 and position 0. A cap of 700 and five peaks per
        // frame drop nothing here.
        Spec sp(9);
        sp.set(8, 500, 1.0f);
        for (auto [bin, v] : c.anchor_frame) sp.set(0, bin, v);
        Fingerprint fp = kl::detail::fingerprint_from_spectrogram(sp.s, c.floor, 5, 700);
        std::set<uint32_t> got;
        for (size_t i = 0; i < fp.tokens.size(); ++i) {
            EXPECT_EQ(fp.positions[i], 0u);
            EXPECT_EQ(fp.tokens[i] & 0xFFF, 8u);
            got.insert(static_cast<uint32_t>(fp.tokens[i] >> 22));
        }
        EXPECT_EQ(got, c.anchors);
    }
}

TEST(FingerprintPairs, StrongestPeaksAndPairsFirst) {
    // Frame 0: peaks of 0.2, 0.9, 0.5 and 0.9 at bins 10, 20, 30, 40; frame 8: one target.
    Spec sp(9);
    sp.set(0, 10, 0.2f).set(0, 20, 0.9f).set(0, 30, 0.5f).set(0, 40, 0.9f).set(8, 100, 1.0f);
    struct Case {
        size_t peaks_per_frame, token_cap;
        std::vector<uint64_t> tokens;  // ascending
    };
    // Three peaks per frame keep 0.9, 0.9 and 0.5 and drop bin 10. A cap of 2 keeps the two
    // strongest pairs. A cap of 1, with bins 20 and 40 tied, keeps bin 20. The tokens still come
    // out in ascending order, not by strength.
    const Case cases[] = {
        {3, 700, {token(20, 100, 8), token(30, 100, 8), token(40, 100, 8)}},  // 0.2 is the fourth
        {4, 700, {token(10, 100, 8), token(20, 100, 8), token(30, 100, 8), token(40, 100, 8)}},
        {4, 2, {token(20, 100, 8), token(40, 100, 8)}},  // the two of 0.9
        {4, 1, {token(20, 100, 8)}},                     // equal strengths: the first made
        {0, 700, {}},
        {4, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.peaks_per_frame << " per frame, cap " << c.token_cap);
        Fingerprint fp = kl::detail::fingerprint_from_spectrogram(sp.s, 0.0001f, c.peaks_per_frame, c.token_cap);
        EXPECT_EQ(fp.tokens, c.tokens);
        EXPECT_EQ(fp.positions, std::vector<uint32_t>(c.tokens.size(), 0));
    }
}

TEST(FingerprintPairs, TenPairsFromTheNearestFrames) {
    // One anchor in frame 0, five peaks in each of frames 8 to 23.
    Spec sp(24);
    sp.set(0, 7, 1.0f);
    for (size_t f = 8; f <= 23; ++f) {
        // Bins 100 + 10p + f are ten apart within a frame and shift with the frame, so each is a
        // strict maximum and every (anchor, target, distance) is distinct. Strengths run 1.0 down
        // to 0.6.
        for (size_t p = 0; p < 5; ++p) sp.set(f, 100 + 10 * p + f, 1.0f - 0.1f * float(p));
    }
    // The cap of 100000 is far above what 24 frames produce, so only the per-anchor limit is
    // tested.
    Fingerprint fp = kl::detail::fingerprint_from_spectrogram(sp.s, 0.0001f, 5, 100'000);
    expect_well_formed(fp, 100'000);
    std::multiset<uint64_t> from_anchor;
    for (size_t i = 0; i < fp.tokens.size(); ++i) {
        if (fp.positions[i] == 0) from_anchor.insert(fp.tokens[i]);
    }
    std::multiset<uint64_t> expect;
    // The two nearest target frames times five peaks give ten pairs. Frames 10 to 23 are also in
    // range but get none.
    for (uint32_t f : {8u, 9u}) {
        for (uint32_t p = 0; p < 5; ++p) expect.insert(token(7, 100 + 10 * p + f, f));
    }
    EXPECT_EQ(from_anchor, expect);
    // Frames 8 and 9 are anchors too, with targets in 16 to 23; later frames have none.
    std::set<uint32_t> anchors(fp.positions.begin(), fp.positions.end());
    // Frame f has targets only if f + 8 ≤ 23, so anchors end at frame 15. Frames 1 to 7 hold no
    // peaks.
    EXPECT_EQ(anchors, (std::set<uint32_t>{0, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(FingerprintPairs, TheLastEightFramesHaveNoTargets) {
    Spec only_late(20);
    only_late.set(12, 50, 1.0f).set(19, 60, 1.0f);
    // Frame 12 + 8 = 20 is past the last frame (19), and frame 19 has nothing after it, so no
    // token is made.
    EXPECT_TRUE(kl::detail::fingerprint_from_spectrogram(only_late.s, 0.0001f, 5, 700).tokens.empty());
    Spec reach(20);
    // Frame 11 + 8 = 19 is the last frame, which gives exactly one pair.
    reach.set(11, 50, 1.0f).set(19, 60, 1.0f);
    Fingerprint fp = kl::detail::fingerprint_from_spectrogram(reach.s, 0.0001f, 5, 700);
    EXPECT_EQ(fp.tokens, std::vector<uint64_t>{token(50, 60, 8)});
    EXPECT_EQ(fp.positions, std::vector<uint32_t>{11});
}

TEST(FingerprintPairs, ARepeatedTokenKeepsTheStrongerPairsFrame) {
    // Frames 0 and 1 both pair bin 50 with bin 60 eight frames later: frame 0 at 0.5,
    // frame 1 at 1.0. Frame 0 also pairs with frame 9 (distance 9).
    Spec sp(10);
    sp.set(0, 50, 0.5f).set(1, 50, 1.0f).set(8, 60, 1.0f).set(9, 60, 1.0f);
    Fingerprint fp = kl::detail::fingerprint_from_spectrogram(sp.s, 0.0001f, 5, 700);
    // Frame 0 pairs with frame 8 (distance 8) and frame 9 (distance 9). Frame 1 pairs with frame 9
    // at distance 8, the same token as frame 0's. Its stronger pair wins position 1. Distance 9
    // comes only from frame 0.
    EXPECT_EQ(fp.tokens, (std::vector<uint64_t>{token(50, 60, 8), token(50, 60, 9)}));
    EXPECT_EQ(fp.positions, (std::vector<uint32_t>{1, 0}));

    // Of equal strengths the pair made first (the earlier anchor) stays.
    Spec eq(10);
    eq.set(0, 50, 1.0f).set(1, 50, 1.0f).set(8, 60, 1.0f).set(9, 60, 1.0f);
    fp = kl::detail::fingerprint_from_spectrogram(eq.s, 0.0001f, 5, 700);
    EXPECT_EQ(fp.tokens, (std::vector<uint64_t>{token(50, 60, 8), token(50, 60, 9)}));
    // On a tie, the distance-8 token keeps frame 0, the anchor processed first.
    EXPECT_EQ(fp.positions, (std::vector<uint32_t>{0, 0}));
}

// Mono 44100 Hz float samples made by sox: `length` seconds of `synth`.
std::vector<float> sox_signal(const std::string& length, const std::string& synth, const std::string& effects = "") {
    kltest::TempDir dir;
    auto out = dir / "signal.f32";
    // -R makes sox use repeatable random numbers, so the noise cases and the determinism check
    // below see identical input on every run.
    kltest::run_or_fail("sox -R -n -r 44100 -c 1 -b 32 -e floating-point -t raw " + kltest::sh_quote(out.string()) +
                        " synth " + length + " " + synth + " " + effects);
    std::string bytes = kltest::read_file(out);
    // Dividing by sizeof(float) drops any trailing partial sample, and the memcpy copies only
    // whole floats.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

TEST(FingerprintExtraction, GeneratedSignals) {
    struct Case {
        const char* name;
        std::string length, synth, effects;
        size_t token_cap;
        size_t at_least;  // tokens
    };
    const Case cases[] = {
        {"a tone", "20", "sine 1000", "vol 0.3", 700, 2},
        {"a chord", "20", "sine 220 sine 330 sine 440", "vol 0.3", 700, 2},
        {"noise", "20", "whitenoise", "vol 0.3", 700, 600},
        {"pink noise, small cap", "10", "pinknoise", "vol 0.3", 50, 20},
        {"silence", "10", "sine 440", "vol 0", 700, 0},
        {"below the gate", "10", "sine 440", "vol 0.000001", 700, 0},
        {"fewer than 2048 samples at 8000 Hz", "11000s", "whitenoise", "vol 0.3", 700, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples = sox_signal(c.length, c.synth, c.effects);
        // The prefix test below passes the same arguments to compute_spectrogram (0.001) and to
        // the peak floor (0.0001).
        Fingerprint fp = kl::extract_fingerprint(samples, 0.001f, 0.0001f, 5, c.token_cap);
        expect_well_formed(fp, c.token_cap);
        EXPECT_GE(fp.tokens.size(), c.at_least);
        // Silence, a signal far below the 0.001 level, and 11000 samples (about 1995 after
        // resampling to 8000 Hz) must all yield no token at all.
        if (c.at_least == 0) {
            EXPECT_TRUE(fp.tokens.empty());
        }
    }

    // A 1000 Hz tone peaks at bin 256 in every frame: its strongest pairs join bin 256 to
    // itself eight and nine frames later.
    Fingerprint tone = kl::extract_fingerprint(sox_signal("20", "sine 1000", "vol 0.3"), 0.001f, 0.0001f, 5, 700);
    std::set<uint64_t> tokens(tone.tokens.begin(), tone.tokens.end());
    EXPECT_TRUE(tokens.count(token(256, 256, 8)));
    EXPECT_TRUE(tokens.count(token(256, 256, 9)));

    // The same signal gives the same fingerprint.
    Fingerprint again = kl::extract_fingerprint(sox_signal("20", "sine 1000", "vol 0.3"), 0.001f, 0.0001f, 5, 700);
    // Equal positions as well as tokens show extraction is deterministic for a fixed input.
    EXPECT_EQ(again.tokens, tone.tokens);
    EXPECT_EQ(again.positions, tone.positions);
}

TEST(FingerprintExtraction, NonFiniteSamplesDoNotBreakIt) {
    std::vector<float> noise = sox_signal("10", "whitenoise", "vol 0.3");
    struct Case {
        const char* name;
        float value;
        size_t every;
    };
    const Case cases[] = {{"a few NaN", kNaN, 40'000}, {"a few infinities", kInf, 40'000},
                          {"all NaN", kNaN, 1},        {"minus infinity everywhere", -kInf, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> s = noise;
        // Either sample 0 and every 40000th sample is replaced, or every sample is.
        for (size_t i = 0; i < s.size(); i += c.every) s[i] = c.value;
        Fingerprint fp = kl::extract_fingerprint(s, 0.001f, 0.0001f, 5, 700);
        // Only the invariants are checked here; the number of tokens may be anything, including
        // zero.
        expect_well_formed(fp, 700);
    }
}

}  // namespace

// Long signals are fingerprinted from a prefix when the prefix already decides the
// result; it must be exactly the fingerprint of the whole signal.
TEST(FingerprintExtraction, PrefixShortcutGivesTheWholeSignalsFingerprint) {
    // The reference path without any shortcut: resample to 8000 Hz, build the full spectrogram,
    // then pick peaks and pairs.
    auto whole = [](const std::vector<float>& s, size_t ppf, size_t cap) {
        return kl::detail::fingerprint_from_spectrogram(
            kl::compute_spectrogram(kl::resample_linear(s, 44100, 8000), 0.001f), 0.0001f, ppf, cap);
    };
    kltest::TempDir dir;
    auto melody_wav = kltest::make_melody(dir / "melody.wav", {"C4", "E4", "G4", "B3", "D5", "A4", "F4", "C5"}, 0.4, 50);
    auto melody = kl::load_preprocessed_audio(melody_wav);
    ASSERT_TRUE(melody) << melody.error();
    struct Case {
        const char* name;
        std::vector<float> samples;
        size_t ppf, cap;
    };
    // The cases cover one peak per frame, a cap of 5000 that one prefix cannot fill, and a cap of
    // 200000 that the whole signal cannot reach.
    const Case cases[] = {
        {"a 160 s melody", melody->samples, 5, 700},
        {"a 160 s melody, one peak a frame", melody->samples, 1, 700},
        {"pink noise", sox_signal("150", "pinknoise", "vol 0.3"), 5, 700},
        {"a trembling chord", sox_signal("150", "sine 220 sine 330 sine 523", "tremolo 3 60 vol 0.3"), 5, 700},
        {"white noise, a cap that needs several prefixes", sox_signal("200", "whitenoise", "vol 0.3"), 1, 5000},
        {"white noise, a cap larger than the signal gives", sox_signal("90", "whitenoise", "vol 0.3"), 5, 200000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fingerprint expected = whole(c.samples, c.ppf, c.cap);
        Fingerprint got = kl::extract_fingerprint(c.samples, 0.001f, 0.0001f, c.ppf, c.cap);
        // A non-empty reference keeps the comparison from passing on two empty results.
        EXPECT_FALSE(expected.tokens.empty());
        EXPECT_EQ(got.tokens, expected.tokens);
        EXPECT_EQ(got.positions, expected.positions);
    }
}
