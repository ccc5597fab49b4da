// The native player end to end: kl-invoke with SDL's disk driver, which writes every
// sample it would have played to a file. The output is compared with FFmpeg's own decode
// of the file by content (the device here is 44100 Hz stereo, like the fixtures, so the
// sink's format conversion passes samples through unchanged); timings are never asserted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/audio_fixtures.h"
#include "support/invoke_session.h"
#include "support/played_output.h"
#include "support/test_support.h"

using namespace kltest;
using nlohmann::json;

namespace {

constexpr uint16_t kChannels = 2;
constexpr double kRate = 44100.0;

// A session whose output goes to `out` at about four to five times real time.
std::map<std::string, std::string> disk_output(const fs::path& out) {
    return {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", out.string()}, {"SDL_DISKAUDIODELAY", "5"}};
}

json play(InvokeSession& s, const fs::path& f) { return s.call("play_audio_native", {{"filePath", f.string()}}); }

// Waits for the end of the sound, then lets the driver write on for a moment so that what
// was played has left its write buffer before the process ends.
void play_out(InvokeSession& s) {
    ASSERT_TRUE(s.wait_until_finished());
    InvokeSession::sleep_ms(200);
}

double seconds_of(size_t sample_index) { return static_cast<double>(sample_index / kChannels) / kRate; }

std::string describe(const PlayedContent& pc) {
    std::string t = "unmatched " + std::to_string(pc.unmatched_frames) + ", silence inside " +
                    std::to_string(pc.inserted_silence_frames) + ", segments:";
    for (const auto& s : pc.segments)
        t += " [out " + std::to_string(s.out_start) + " ref " + std::to_string(s.ref_start) + " len " +
             std::to_string(s.length) + "]";
    return t;
}

// The output holds the whole reference once, in one piece, with nothing else in it.
void expect_played_exactly(const std::vector<float>& out, const std::vector<float>& ref) {
    PlayedContent pc = match_content(out, ref, kChannels);
    ASSERT_EQ(pc.segments.size(), 1u) << describe(pc);
    EXPECT_EQ(pc.segments[0].ref_start, 0u);
    EXPECT_EQ(pc.segments[0].length, ref.size());
    EXPECT_EQ(pc.unmatched_frames, 0u);
}

struct Format {
    const char* name;
    Codec codec;
    int bits;
    double packet_seconds;  // the longest stretch a coarse seek may land before the time asked for
};

void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class EachFormat : public ::testing::TestWithParam<Format> {};

// A sweep: no stretch of it repeats, and it is tonal, so the AAC encoder codes no noise
// bands (their decoded noise depends on every packet before and differs after a jump).
fs::path fixture(const TempDir& dir, const Format& f) {
    auto wav = make_wav(dir / "src.wav", "10", 44100, 2, f.bits, "sine 200-6000", "vol 0.5");
    const char* ext = f.codec == Codec::Mp3 ? "mp3" : f.codec == Codec::Flac ? "flac" : f.codec == Codec::Aac ? "m4a" : "ape";
    return encode(wav, f.codec, dir / (std::string("song.") + ext));
}

}  // namespace

TEST_P(EachFormat, PlaysToTheEndAsDecoded) {
    TempDir dir;
    const fs::path file = fixture(dir, GetParam());
    const fs::path out = dir / "out.f32";
    {
        InvokeSession s(dir / "home", disk_output(out));
        auto answer = play(s, file);
        ASSERT_TRUE(answer.contains("ok")) << answer;
        EXPECT_NEAR(answer["ok"].get<double>(), 10.0, 0.1);
        EXPECT_EQ(s.call("is_audio_finished_native")["ok"], false);
        play_out(s);
    }
    expect_played_exactly(read_f32_file(out), ffmpeg_decode_f32(file));
}

TEST_P(EachFormat, SeekContinuesAtTheTimeAskedFor) {
    const Format& f = GetParam();
    TempDir dir;
    const fs::path file = fixture(dir, f);
    const fs::path out = dir / "out.f32";
    double reached = 0.0;
    {
        InvokeSession s(dir / "home", disk_output(out));
        ASSERT_TRUE(play(s, file).contains("ok"));
        InvokeSession::sleep_ms(150);
        auto answer = s.call("seek_audio_native", {{"timeSeconds", 5.0}, {"pause", false}});
        ASSERT_TRUE(answer.contains("ok")) << answer;
        reached = answer["ok"].get<double>();
        play_out(s);
    }
    // The answer is where playback went on: at or just before the time asked for.
    EXPECT_LE(reached, 5.0);
    EXPECT_GE(reached, 5.0 - f.packet_seconds);
    if (f.packet_seconds == 0.0) {
        EXPECT_EQ(reached, 5.0);
    }

    const auto ref = ffmpeg_decode_f32(file);
    PlayedContent pc = match_content(read_f32_file(out), ref, kChannels);
    ASSERT_GE(pc.segments.size(), 2u) << describe(pc);
    EXPECT_EQ(pc.segments.front().ref_start, 0u);
    // The output continues from the position answered to the end of the file; a lossy
    // decoder needs a packet or two after a jump before its output equals a decode from the
    // start again.
    const Segment& after = pc.segments.back();
    EXPECT_EQ(after.ref_start + after.length, ref.size()) << describe(pc);
    if (f.packet_seconds == 0.0 || f.codec == Codec::Flac) {
        EXPECT_EQ(pc.segments.size(), 2u) << describe(pc);
        EXPECT_EQ(pc.unmatched_frames, 0u) << describe(pc);
        EXPECT_NEAR(seconds_of(after.ref_start), reached, 1e-9);
    } else {
        EXPECT_LE(std::fabs(seconds_of(after.ref_start) - reached), 3 * f.packet_seconds) << describe(pc) << " reached " << reached;
        EXPECT_LE(pc.unmatched_frames, 3 * f.packet_seconds * kRate) << describe(pc);
    }
}

INSTANTIATE_TEST_SUITE_P(Player, EachFormat,
                         ::testing::Values(Format{"mp3", Codec::Mp3, 16, 1152 / kRate},
                                           Format{"flac", Codec::Flac, 16, 4096 / kRate},
                                           Format{"m4a", Codec::Aac, 16, 1024 / kRate},
                                           Format{"ape16", Codec::Ape, 16, 0.0},
                                           Format{"ape24", Codec::Ape, 24, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlayerOutput, PauseAndResumeLeaveNoGapInTheContent) {
    TempDir dir;
    const fs::path file = encode(make_wav(dir / "a.wav", "6", 44100, 2, 16, "whitenoise", "vol 0.5"), Codec::Flac,
                                 dir / "a.flac");
    const fs::path out = dir / "out.f32";
    {
        InvokeSession s(dir / "home", disk_output(out));
        ASSERT_TRUE(play(s, file).contains("ok"));
        InvokeSession::sleep_ms(200);
        EXPECT_EQ(s.call("pause_audio_native", {{"pause", true}})["ok"], nullptr);
        EXPECT_EQ(s.call("pause_audio_native", {{"pause", true}})["ok"], nullptr);
        // Paused mid-file: the sound is still queued and the level is frozen.
        EXPECT_EQ(s.call("is_audio_finished_native")["ok"], false);
        const json level = s.call("get_audio_amplitude_native")["ok"];
        InvokeSession::sleep_ms(250);
        EXPECT_EQ(s.call("get_audio_amplitude_native")["ok"], level);
        EXPECT_GT(level.get<double>(), 0.0);
        EXPECT_EQ(s.call("pause_audio_native", {{"pause", false}})["ok"], nullptr);
        play_out(s);
    }
    const auto ref = ffmpeg_decode_f32(file);
    PlayedContent pc = match_content(read_f32_file(out), ref, kChannels);
    // The content runs from the first sample to the last with no sample lost or repeated;
    // only silence was inserted where the pause was.
    ASSERT_EQ(pc.segments.size(), 1u) << describe(pc);
    EXPECT_EQ(pc.segments[0].ref_start, 0u);
    EXPECT_EQ(pc.segments[0].length, ref.size());
    EXPECT_EQ(pc.unmatched_frames, 0u);
    EXPECT_GT(pc.inserted_silence_frames, 4096u) << describe(pc);
}

TEST(PlayerOutput, VolumeScalesWhatIsPlayedAndIsHeldToZeroToOne) {
    TempDir dir;
    const fs::path file = encode(make_wav(dir / "a.wav", "3", 44100, 2, 16, "whitenoise", "vol 0.5"), Codec::Flac,
                                 dir / "a.flac");
    const fs::path out = dir / "out.f32";
    {
        InvokeSession s(dir / "home", disk_output(out));
        EXPECT_EQ(s.call("set_audio_volume_native", {{"volume", 0.5}})["ok"], nullptr);
        ASSERT_TRUE(play(s, file).contains("ok"));
        play_out(s);
        // Above 1 is held to 1: the second run is the decode itself, not an amplified one.
        EXPECT_EQ(s.call("set_audio_volume_native", {{"volume", 4}})["ok"], nullptr);
        EXPECT_TRUE(s.call("seek_audio_native", {{"timeSeconds", 0.0}, {"pause", false}}).contains("ok"));
        play_out(s);
        // A volume that is not a finite 32-bit number is refused; the volume stays as it was.
        EXPECT_EQ(s.call("set_audio_volume_native", {{"volume", 1e39}})["err"],
                  "invalid args `volume` for command `set_audio_volume_native`: invalid value: expected a finite f32");
        EXPECT_EQ(s.call("set_audio_volume_native", {{"volume", "loud"}})["err"],
                  "invalid args `volume` for command `set_audio_volume_native`: invalid type: string \"loud\", expected f32");
        // Below 0 is held to 0: silence.
        EXPECT_EQ(s.call("set_audio_volume_native", {{"volume", -1}})["ok"], nullptr);
        EXPECT_TRUE(s.call("seek_audio_native", {{"timeSeconds", 0.0}, {"pause", false}}).contains("ok"));
        play_out(s);
    }
    const auto ref = ffmpeg_decode_f32(file);
    // The halved decode, a frame that matches nothing, and the decode itself.
    std::vector<float> both;
    for (float v : ref) both.push_back(v * 0.5f);
    both.insert(both.end(), kChannels, std::numeric_limits<float>::quiet_NaN());
    both.insert(both.end(), ref.begin(), ref.end());
    PlayedContent pc = match_content(read_f32_file(out), both, kChannels);
    ASSERT_EQ(pc.segments.size(), 2u) << describe(pc);
    EXPECT_EQ(pc.segments[0].ref_start, 0u);
    EXPECT_EQ(pc.segments[0].length, ref.size());
    EXPECT_EQ(pc.segments[1].ref_start, ref.size() + kChannels);
    EXPECT_EQ(pc.segments[1].length, ref.size());
    EXPECT_EQ(pc.unmatched_frames, 0u);  // the third run at volume 0 is silence
}

TEST(PlayerOutput, ASecondPlayReplacesTheFirstAndABrokenOneChangesNothing) {
    TempDir dir;
    // Long enough to be still playing after the failed plays, even on a loaded machine.
    const fs::path a = encode(make_wav(dir / "a.wav", "20", 44100, 2, 16, "whitenoise", "vol 0.5"), Codec::Flac,
                              dir / "a.flac");
    const fs::path b = encode(make_wav(dir / "b.wav", "3", 44100, 2, 16, "pinknoise", "vol 0.5"), Codec::Mp3,
                              dir / "b.mp3");
    write_file(dir / "notes.mp3", "this is a text file, not audio\n");
    // A WAVE header that declares no channels.
    std::string wav = read_file(dir / "a.wav");
    wav[22] = 0;
    wav[23] = 0;
    write_file(dir / "nochannels.wav", wav);
    // A Monkey's Audio header that declares a sample rate of 0 (the field at byte 72 of the
    // files jmac writes).
    std::string ape = read_file(encode(make_wav(dir / "c.wav", "1"), Codec::Ape, dir / "c.ape"));
    std::memset(ape.data() + 72, 0, 4);
    write_file(dir / "norate.ape", ape);
    const fs::path out = dir / "out.f32";
    {
        InvokeSession s(dir / "home", disk_output(out));
        ASSERT_TRUE(play(s, a).contains("ok"));
        InvokeSession::sleep_ms(100);
        // Broken files answer their error and the first file plays on untouched.
        const json missing = play(s, dir / "missing.flac");
        EXPECT_EQ(missing["err"], "Failed to open file: No such file or directory") << missing;
        const json text = play(s, dir / "notes.mp3");
        EXPECT_EQ(text["err"].get<std::string>().rfind("Unsupported format: ", 0), 0u) << text;
        const json no_channels = play(s, dir / "nochannels.wav");
        EXPECT_EQ(no_channels["err"], "Unknown channels") << no_channels;
        const json no_rate = play(s, dir / "norate.ape");
        EXPECT_EQ(no_rate["err"], "Failed to initialize APE decoder: invalid sample rate 0") << no_rate;
        EXPECT_EQ(s.call("is_audio_finished_native")["ok"], false);
        InvokeSession::sleep_ms(150);
        ASSERT_TRUE(play(s, b).contains("ok"));
        play_out(s);
    }
    auto ref = ffmpeg_decode_f32(a);
    const size_t b_start = ref.size();
    auto ref_b = ffmpeg_decode_f32(b);
    ref.insert(ref.end(), ref_b.begin(), ref_b.end());
    PlayedContent pc = match_content(read_f32_file(out), ref, kChannels);
    ASSERT_EQ(pc.segments.size(), 2u) << describe(pc);
    // The first file from its start, without a gap, cut where the second began; then the
    // whole second file and nothing of the first after it.
    EXPECT_EQ(pc.segments[0].ref_start, 0u);
    EXPECT_LT(pc.segments[0].length, b_start);
    EXPECT_EQ(pc.segments[1].ref_start, b_start);
    EXPECT_EQ(pc.segments[1].length, ref_b.size());
    EXPECT_EQ(pc.unmatched_frames, 0u);
}

TEST(PlayerOutput, SamplesThatAreNotFinitePlayAsSilenceAndKeepTheLevelANumber) {
    TempDir dir;
    // A 32-bit float WAVE file of a tone with a run of NaN and infinities in its middle.
    std::vector<float> samples(44100 * 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(static_cast<float>(i / 2) * 0.05f) + 0.01f;
    for (size_t i = 40000; i < 40400; ++i)
        samples[i] = i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                : (i % 3 == 1 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
    std::string data(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::string wav = "RIFF" + u32(static_cast<uint32_t>(36 + data.size())) + "WAVEfmt " + u32(16) + u16(3) + u16(2) +
                      u32(44100) + u32(44100 * 8) + u16(8) + u16(32) + "data" + u32(static_cast<uint32_t>(data.size())) + data;
    write_file(dir / "nan.wav", wav);
    const fs::path out = dir / "out.f32";
    json level;
    {
        InvokeSession s(dir / "home", disk_output(out));
        ASSERT_TRUE(play(s, dir / "nan.wav").contains("ok"));
        play_out(s);
        level = s.call("get_audio_amplitude_native")["ok"];
    }
    ASSERT_TRUE(level.is_number()) << level;
    EXPECT_GT(level.get<double>(), 0.1);
    EXPECT_LT(level.get<double>(), 0.6);
    std::vector<float> ref = samples;
    for (float& v : ref)
        if (!std::isfinite(v)) v = 0.0f;
    auto played = read_f32_file(out);
    PlayedContent pc = match_content(played, ref, kChannels);
    ASSERT_EQ(pc.segments.size(), 1u) << describe(pc);
    EXPECT_EQ(pc.segments[0].length, ref.size());
}

TEST(PlayerOutput, TheLevelFollowsWhatIsPlayed) {
    TempDir dir;
    const fs::path sine = encode(make_wav(dir / "sine.wav", "2", 44100, 2, 16, "sine 441"), Codec::Flac, dir / "sine.flac");
    const fs::path quiet = encode(make_wav(dir / "quiet.wav", "2", 44100, 2, 16, "sine 441", "vol 0"), Codec::Flac,
                                  dir / "quiet.flac");
    InvokeSession s(dir / "home", disk_output(dir / "out.f32"));
    // Silence from the start never moves the level off 0.
    ASSERT_TRUE(play(s, quiet).contains("ok"));
    play_out(s);
    EXPECT_EQ(s.call("get_audio_amplitude_native")["ok"], 0.0);
    // A full-scale sine settles at 2/pi; the level keeps its last value once the sound ends.
    ASSERT_TRUE(play(s, sine).contains("ok"));
    play_out(s);
    EXPECT_NEAR(s.call("get_audio_amplitude_native")["ok"].get<double>(), 2.0 / M_PI, 0.01);
    // Silence after it brings the level back to exactly 0.
    ASSERT_TRUE(play(s, quiet).contains("ok"));
    play_out(s);
    EXPECT_EQ(s.call("get_audio_amplitude_native")["ok"], 0.0);
}

TEST(PlayerTransport, EdgesOfPauseSeekAndEnd) {
    TempDir dir;
    const fs::path ape = encode(make_wav(dir / "a.wav", "2", 44100, 2, 16, "whitenoise", "vol 0.5"), Codec::Ape,
                                dir / "a.APE");  // the extension in any letter case takes the Monkey's Audio path
    InvokeSession s(dir / "home", disk_output(dir / "out.f32"));
    // Before any play: nothing to seek, nothing to resume, finished.
    EXPECT_EQ(s.call("seek_audio_native", {{"timeSeconds", 1.0}, {"pause", false}})["err"], "No active audio source playing");
    EXPECT_EQ(s.call("pause_audio_native", {{"pause", false}})["ok"], nullptr);
    EXPECT_EQ(s.call("is_audio_finished_native")["ok"], true);
    EXPECT_EQ(s.call("seek_audio_native", {{"timeSeconds", 1.0}})["err"],
              "invalid args `pause` for command `seek_audio_native`: command seek_audio_native missing required key pause");

    ASSERT_EQ(play(s, ape)["ok"], 2.0);
    play_out(s);
    // After the end the source stays registered: resuming ends again at once, a seek
    // beyond the end answers the last sample, and a seek that pauses leaves it paused.
    EXPECT_EQ(s.call("pause_audio_native", {{"pause", false}})["ok"], nullptr);
    play_out(s);
    EXPECT_EQ(s.call("seek_audio_native", {{"timeSeconds", 99.0}, {"pause", false}})["ok"], (2 * 44100 - 1) / 44100.0);
    play_out(s);
    EXPECT_EQ(s.call("seek_audio_native", {{"timeSeconds", 1.0}, {"pause", true}})["ok"], 1.0);
    EXPECT_EQ(s.call("is_audio_finished_native")["ok"], false);
    EXPECT_EQ(s.call("seek_audio_native", {{"timeSeconds", -3.0}, {"pause", false}})["ok"], 0.0);
    play_out(s);
    // The Monkey's Audio thread tells each seek on standard output.
    const std::vector<std::string> told = s.other_lines();
    const std::vector<std::string> expected = {
        "Background thread: received Seek to sample_index 4365900",
        "Background thread: Seek succeeded, positioned at actual_sample 88199",
        "Background thread: received Seek to sample_index 44100",
        "Background thread: Seek succeeded, positioned at actual_sample 44100",
        "Background thread: received Seek to sample_index 0",
        "Background thread: Seek succeeded, positioned at actual_sample 0",
    };
    std::vector<std::string> seeks;
    for (const auto& l : told)
        if (l.rfind("Background thread: ", 0) == 0) seeks.push_back(l);
    EXPECT_EQ(seeks, expected);
}
