// The spectrogram and Monkey's-Audio-as-WAV commands through kl-invoke, on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/audio_fixtures.h"
#include "support/test_support.h"

using namespace kltest;
using nlohmann::json;

namespace {

// Builds one request line for run_invoke: a compact JSON object holding the command name under
// "cmd" and its arguments under "args".
std::string cmd(const std::string& name, const json& args) { return json{{"cmd", name}, {"args", args}}.dump(); }

// Decodes by shifting in 6 bits per alphabet character and emitting a byte whenever 8 or more bits
// are pending. For example, "TWE=" gives 'M' after W (12 bits, 4 left), then 'a' after E (10 bits,
// 2 left); the '=' is skipped.
std::string base64_decode(const std::string& in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = value(c);
        // Padding, line breaks and any other character outside the alphabet are skipped, so
        // leftover bits under eight at the end are dropped.
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // At most 13 bits are ever pending, so each character emits at most one byte.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Copies the four bytes at `off` into an integer in host byte order; `s` must hold at least off +
// 4 bytes.
uint32_t le32_at(const std::string& s, size_t off) {
    uint32_t v;
    std::memcpy(&v, s.data() + off, 4);
    return v;
}
uint16_t le16_at(const std::string& s, size_t off) {
    uint16_t v;
    std::memcpy(&v, s.data() + off, 2);
    return v;
}

// The PCM bytes of a plain 44-byte-header WAVE file as sox writes it.
std::string wav_data(const fs::path& wav) {
    // In this header layout the "data" tag sits at byte 36, its length at 40, and the samples
    // start at 44.
    std::string s = read_file(wav);
    EXPECT_EQ(s.compare(36, 4, "data"), 0);
    return s.substr(44, le32_at(s, 40));
}

// Writes a copy of `ape` with the 32-bit header field at `offset` replaced.
fs::path patched(const fs::path& ape, const fs::path& out, size_t offset, uint32_t value) {
    // The value's four bytes are copied in host byte order over the old field.
    std::string s = read_file(ape);
    std::memcpy(s.data() + offset, &value, 4);
    write_file(out, s);
    return out;
}

// Header fields of the files jmac writes (format version 3990): frame count, sample rate.
constexpr size_t kApeTotalFrames = 52 + 12;
constexpr size_t kApeSampleRate = 52 + 20;

}  // namespace

// All eight requests go to one run_invoke. Each answer is looked up by command name and its
// position among the requests of that name.
TEST(SpectrogramCommand, AnswersTheFramesAndFactsOfAFile) {
    TempDir dir;
    // A 12-second, 44.1 kHz stereo 16-bit tone at 1000 Hz and half volume.
    const fs::path flac = encode(make_wav(dir / "tone.wav", "12", 44100, 2, 16, "sine 1000", "vol 0.5"), Codec::Flac,
                                 dir / "tone.flac");
    const fs::path quiet = encode(make_wav(dir / "quiet.wav", "1", 8000, 1, 16, "sine 1000", "vol 0"), Codec::Flac,
                                  dir / "quiet.flac");
    const fs::path ape = encode(make_wav(dir / "a.wav", "2", 44100, 2, 16, "sine 1000", "vol 0.5"), Codec::Ape, dir / "a.ape");
    write_file(dir / "notes.mp3", "not audio\n");
    // Only the first 40 bytes are kept, so the Monkey's Audio header is cut short.
    std::string cut = read_file(ape).substr(0, 40);
    write_file(dir / "cut.ape", cut);
    auto r = run_invoke(dir / "home", {
                                          cmd("generate_spectrogram_cmd", {{"filePath", flac.string()}, {"maxDurationSeconds", 10}}),
                                          cmd("generate_spectrogram_cmd", {{"filePath", flac.string()}, {"maxDurationSeconds", nullptr}}),
                                          cmd("generate_spectrogram_cmd", {{"filePath", quiet.string()}}),
                                          cmd("generate_spectrogram_cmd", {{"filePath", ape.string()}}),
                                          cmd("generate_spectrogram_cmd", {{"filePath", (dir / "missing.flac").string()}}),
                                          cmd("generate_spectrogram_cmd", {{"filePath", (dir / "notes.mp3").string()}}),
                                          cmd("generate_spectrogram_cmd", {{"filePath", (dir / "cut.ape").string()}}),
                                          cmd("generate_spectrogram_cmd", {{"filePath", flac.string()}, {"maxDurationSeconds", -1}}),
                                      });
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    // Keys in their order, compact.
    EXPECT_NE(r.out.find(R"({"cmd":"generate_spectrogram_cmd","ok":{"magnitudes":[[)"), std::string::npos);
    EXPECT_NE(r.out.find(R"(]],"duration":12.0,"format":"FLAC","bitrate":)"), std::string::npos);

    auto limited = answer_for(lines, "generate_spectrogram_cmd", 0)["ok"];
    auto whole = answer_for(lines, "generate_spectrogram_cmd", 1)["ok"];
    // The counts fit windows of 2048 samples taken every 1024 samples, giving 1024 bins each:
    // (80000 − 2048) / 1024 + 1 = 77, and (96000 − 2048) / 1024 + 1 = 92.
    EXPECT_EQ(limited["magnitudes"].size(), 77u);  // 80000 samples at 8000 Hz
    EXPECT_EQ(whole["magnitudes"].size(), 92u);    // 96000 samples
    for (const auto& frame : limited["magnitudes"]) {
        ASSERT_EQ(frame.size(), 1024u);
        const auto peak = std::max_element(frame.begin(), frame.end());
        // Each bin is 8000 / 2048 = 3.90625 Hz wide, so 1000 Hz lands in bin 1000 / 3.90625 = 256.
        EXPECT_EQ(peak - frame.begin(), 256);  // 1000 Hz: bin 256 of 3.90625 Hz
        // Each frame's strongest bin is expected to be exactly 1.0.
        EXPECT_EQ(*peak, 1.0);
    }
    EXPECT_GT(whole["bitrate"].get<int>(), 0);

    // One second of silence still yields (8000 − 2048) / 1024 + 1 = 6 frames, but each one is an
    // empty list.
    auto silent = answer_for(lines, "generate_spectrogram_cmd", 2)["ok"];
    ASSERT_EQ(silent["magnitudes"].size(), 6u);
    for (const auto& frame : silent["magnitudes"]) EXPECT_TRUE(frame.empty());
    auto from_ape = answer_for(lines, "generate_spectrogram_cmd", 3)["ok"];
    EXPECT_EQ(from_ape["format"], "APE");
    EXPECT_EQ(from_ape["duration"], 2.0);
    // Two seconds are 16000 samples at 8000 Hz, which gives (16000 − 2048) / 1024 + 1 = 14 frames.
    EXPECT_EQ(from_ape["magnitudes"].size(), 14u);

    EXPECT_EQ(answer_for(lines, "generate_spectrogram_cmd", 4)["err"], "Failed to open file: No such file or directory");
    EXPECT_EQ(answer_for(lines, "generate_spectrogram_cmd", 5)["err"],
              "Unsupported format: no supported audio format recognised in the file");
    EXPECT_EQ(answer_for(lines, "generate_spectrogram_cmd", 6)["err"],
              "Failed to initialize APE decoder: truncated Monkey's Audio header");
    // A negative limit is refused while the arguments are parsed, before the file is opened.
    EXPECT_EQ(answer_for(lines, "generate_spectrogram_cmd", 7)["err"],
              "invalid args `maxDurationSeconds` for command `generate_spectrogram_cmd`: invalid value: integer `-1`, "
              "expected u32");
}

// Each answer carries the WAV file base64-encoded under "bytes"; failures carry "err" instead.
TEST(ApeAsWavCommand, AnswersTheFirst45SecondsAsAWavFile) {
    TempDir dir;
    const fs::path wav16 = make_wav(dir / "a.wav", "10", 44100, 2, 16, "sine 200-6000", "vol 0.5");
    const fs::path wav24 = make_wav(dir / "b.wav", "3", 48000, 1, 24, "whitenoise", "vol 0.5");
    const fs::path wav_long = make_wav(dir / "c.wav", "50", 44100, 2, 16, "sine 300", "vol 0.5");
    const fs::path ape16 = encode(wav16, Codec::Ape, dir / "a.ape");
    const fs::path ape24 = encode(wav24, Codec::Ape, dir / "b.ape");
    const fs::path ape_long = encode(wav_long, Codec::Ape, dir / "c.ape");
    // Frames cut off in the middle; a header that claims no frames; a sample rate whose
    // 45 seconds (4.3 GB) do not fit the 32-bit sizes of a WAV header.
    const std::string whole = read_file(ape16);
    write_file(dir / "cut.ape", whole.substr(0, whole.size() / 2));
    patched(ape16, dir / "empty.ape", kApeTotalFrames, 0);
    // At 24 MHz, 45 seconds of 16-bit stereo is 24000000 × 45 × 4 = 4.32e9 bytes. That is above
    // 4294967295, the largest 32-bit size.
    patched(ape16, dir / "fast.ape", kApeSampleRate, 24'000'000u);
    write_file(dir / "notes.ape", "not audio\n");
    auto wav_of = [&](const fs::path& p) { return cmd("stream_ape_as_wav", {{"filePath", p.string()}}); };
    auto r = run_invoke(dir / "home", {wav_of(ape16), wav_of(ape24), wav_of(ape_long), wav_of(dir / "empty.ape"),
                                       wav_of(dir / "cut.ape"), wav_of(dir / "fast.ape"), wav_of(dir / "notes.ape"),
                                       wav_of(dir / "missing.ape"), wav_of(wav16)});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    // Decodes answer n of stream_ape_as_wav into the raw bytes of the WAV file.
    auto bytes = [&](int n) { return base64_decode(answer_for(lines, "stream_ape_as_wav", n)["bytes"].get<std::string>()); };

    struct Expect {
        int answer;
        uint16_t channels;
        uint32_t rate;
        uint16_t bits;
        fs::path source;
    };
    // Header checks for a PCM WAV: a fmt chunk of 16 bytes, format 1, and byte rate = rate ×
    // channels × bits / 8. For example, 44100 × 2 × 16 / 8 = 176400, with a block align of 4.
    for (const Expect& e : {Expect{0, 2, 44100, 16, wav16}, Expect{1, 1, 48000, 24, wav24}}) {
        const std::string w = bytes(e.answer);
        ASSERT_GE(w.size(), 44u);
        EXPECT_EQ(w.substr(0, 4), "RIFF");
        EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(le32_at(w, 16), 16u);
        EXPECT_EQ(le16_at(w, 20), 1u);
        EXPECT_EQ(le16_at(w, 22), e.channels);
        EXPECT_EQ(le32_at(w, 24), e.rate);
        EXPECT_EQ(le32_at(w, 28), e.rate * e.channels * e.bits / 8);
        EXPECT_EQ(le16_at(w, 32), e.channels * e.bits / 8);
        EXPECT_EQ(le16_at(w, 34), e.bits);
        EXPECT_EQ(w.substr(36, 4), "data");
        // Shorter than 45 seconds: the whole file, decoded losslessly.
        EXPECT_EQ(le32_at(w, 4), le32_at(w, 40) + 36);
        // The decoded samples must equal the PCM of the source WAV byte for byte.
        EXPECT_TRUE(w.substr(44) == wav_data(e.source)) << "the PCM differs from the encoded WAV";
    }
    // 45 seconds of 44.1 kHz 16-bit stereo are 7938000 bytes; whole frames of 73728 blocks
    // stop at the first frame boundary at or beyond it.
    const std::string long_wav = bytes(2);
    // A frame of 73728 stereo 16-bit blocks holds 294912 bytes. 7938000 / 294912 ≈ 26.9, so 27
    // whole frames are sent: 7962624 bytes.
    EXPECT_EQ(le32_at(long_wav, 40), 27u * 73728 * 4);
    EXPECT_EQ(long_wav.size(), 44u + 27 * 73728 * 4);
    EXPECT_TRUE(long_wav.substr(44) == wav_data(wav_long).substr(0, 27 * 73728 * 4));

    const std::string empty = bytes(3);
    // A header that claims no frames gives a bare 44-byte header with a data length of 0.
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(le32_at(empty, 4), 36u);
    EXPECT_EQ(le32_at(empty, 40), 0u);

    // The file was cut at half its length, so the failure comes while a frame is being decoded,
    // not from the header.
    EXPECT_EQ(answer_for(lines, "stream_ape_as_wav", 4)["err"], "APE frame decode failed: Invalid data found when processing input");
    EXPECT_EQ(answer_for(lines, "stream_ape_as_wav", 5)["err"],
              "Failed to initialize APE decoder: sample rate 24000000 is too high for a WAV stream");
    EXPECT_EQ(answer_for(lines, "stream_ape_as_wav", 6)["err"], "Failed to initialize APE decoder: not a Monkey's Audio file");
    EXPECT_EQ(answer_for(lines, "stream_ape_as_wav", 7)["err"], "Failed to open APE file: No such file or directory");
    // A plain WAV given to this command is refused the same way as a text file.
    EXPECT_EQ(answer_for(lines, "stream_ape_as_wav", 8)["err"], "Failed to initialize APE decoder: not a Monkey's Audio file");
}
