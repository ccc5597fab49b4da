/*
 * Exercises the media layer end to end with gtest. Each test builds its input inside its own
 * TempDir: WAV from the fixtures, encoded to FLAC, MP3, APE and other formats, sometimes with
 * bytes patched in place to break a header. Results from the decoders, probes and tag readers are
 * compared with ffmpeg's own float decode or with exact expected strings. The FLAC header reader
 * tests drive its open, read and seek functions directly on raw descriptors. The other groups go
 * through the path-based entry points.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include <apefile.h>
#include <apetag.h>
#include <attachedpictureframe.h>
#include <id3v2tag.h>
#include <mpegfile.h>

#include "analysis/decode_8k.h"
#include "analysis/waveform.h"
#include "base/file_names.h"
#include "base/utf8.h"
#include "media/ape_decoder.h"
#include "media/audio_source.h"
#include "media/container.h"
#include "media/detail/flac_header_reader.h"
#include "media/detail/tags.h"
#include "media/flac_header_reader.h"
#include "media/properties.h"
#include "media/samples.h"
#include "media/tags.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"

using namespace kltest;
namespace k = kl;

namespace {

// Reads the whole file and cuts out len bytes from off; substr returns fewer bytes when the file
// ends first.
std::string bytes_at(const fs::path& p, size_t off, size_t len) { return read_file(p).substr(off, len); }

// Overwrites bytes.size() bytes at off and writes the file back. With off inside the file and a
// patch that fits, the length stays the same, so every later offset still points at the same
// field.
void patch_file(const fs::path& p, size_t off, const std::string& bytes) {
    std::string d = read_file(p);
    d.replace(off, bytes.size(), bytes);
    write_file(p, d);
}

// Returns a raw read-only descriptor, or -1 as open does on failure; the header reader tests hand
// it straight to open_flac_header_reader.
int open_ro(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }

// An ID3v2.3 tag with text frames (ISO-8859-1), padded to `pad` extra zero bytes.
std::string id3v2_tag(const std::vector<std::pair<std::string, std::string>>& frames, size_t pad = 0) {
    std::string body;
    for (const auto& [id, text] : frames) {
        // The frame size counts the encoding byte plus the text, with no terminator: "Outer" gives
        // 6.
        uint32_t n = static_cast<uint32_t>(text.size() + 1);
        body += id;
        // The frame size is a plain big-endian 32-bit integer, unlike the syncsafe size in the tag
        // header below.
        body += static_cast<char>(n >> 24);
        body += static_cast<char>(n >> 16);
        body += static_cast<char>(n >> 8);
        body += static_cast<char>(n);
        // Two zero flag bytes, then encoding byte 0 for ISO-8859-1 text.
        body += std::string(2, '\0');
        body += '\0';
        body += text;
    }
    body += std::string(pad, '\0');
    // The tag size covers frames and padding but not the 10-byte header itself.
    uint32_t s = static_cast<uint32_t>(body.size());
    std::string h = "ID3";
    // Version byte 3, revision 0, then a zero flags byte.
    h += '\x03';
    h += '\0';
    h += '\0';
    // Syncsafe size with seven bits per byte and the high bit clear: a 200-byte body gives 00 00
    // 01 48, since 1*128 + 72 = 200.
    h += static_cast<char>((s >> 21) & 0x7F);
    h += static_cast<char>((s >> 14) & 0x7F);
    h += static_cast<char>((s >> 7) & 0x7F);
    h += static_cast<char>(s & 0x7F);
    return h + body;
}

// On error it records a non-fatal failure and returns an empty InterleavedAudio, so the calling
// test's later comparisons still run and report.
k::InterleavedAudio decode_ok(const fs::path& p) {
    auto r = k::decode_to_interleaved(p);
    if (!r) ADD_FAILURE() << p << ": " << r.error();
    return r ? std::move(r).value() : k::InterleavedAudio{};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// FLAC header repair reader

TEST(FlacHeaderReader, RepairValuesLetEveryFrameDecode) {
    // Each case holds the stated minimum and maximum, whether a repair is expected, and the
    // repaired pair.
    struct Case {
        uint16_t min, max;
        bool repaired;
        uint16_t min2, max2;
    };
    // Whenever a field is below 16 the maximum becomes the largest FLAC block size: the
    // decoder refuses frames longer than the stated maximum, and a broken header does not
    // tell the real one.
    const Case cases[] = {
        {16, 16, false, 0, 0},    {4096, 4096, false, 0, 0}, {0, 0, true, 16, 65535},   {4, 4, true, 16, 65535},
        {8, 12, true, 16, 65535}, {0, 4096, true, 16, 65535}, {0, 16, true, 16, 65535}, {16, 0, true, 16, 65535},
        {4096, 0, true, 4096, 65535}, {20000, 5, true, 20000, 65535},
    };
    // Traced: {0, 4096} raises the minimum to 16 and replaces the valid 4096 with 65535. {20000,
    // 5} keeps its minimum of 20000 and only the maximum changes. {16, 16} gets no repair at all.
    for (const auto& c : cases) {
        auto r = k::detail::flac_block_size_repair(c.min, c.max);
        ASSERT_EQ(r.has_value(), c.repaired) << c.min << "," << c.max;
        if (r) {
            EXPECT_EQ(r->min, c.min2) << c.min << "," << c.max;
            EXPECT_EQ(r->max, c.max2) << c.min << "," << c.max;
        }
    }
}

TEST(FlacHeaderReader, BrokenStreamInfoIsPatchedInMemoryAndDecodesWhole) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "2", 44100, 2, 16, "sine 440", "vol 0.5");
    auto good = encode(wav, Codec::Flac, dir / "good.flac");
    ASSERT_EQ(bytes_at(good, 8, 4), std::string("\x10\x00\x10\x00", 4));  // 4096, 4096 as written by flac
    fs::copy_file(good, dir / "broken.flac");
    const fs::path broken = dir / "broken.flac";
    // Zeroes both block sizes, which follow the four-byte fLaC marker and the four-byte metadata
    // block header.
    patch_file(broken, 8, std::string(4, '\0'));
    const std::string on_disk = read_file(broken);

    // 4096/4096 passes byte for byte.
    {
        // With the intact header patch_active stays off, and the first 64 bytes read back equal
        // the file's.
        auto r = k::open_flac_header_reader(open_ro(good));
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->patch_active);
        std::string buf(64, '\0');
        auto n = k::flac_header_reader_read(*r, buf.data(), buf.size());
        ASSERT_TRUE(n);
        EXPECT_EQ(buf, read_file(good).substr(0, 64));
    }
    // 0/0: every read covering offsets 8-11 sees the repair; single bytes and partial covers too.
    {
        auto r = k::open_flac_header_reader(open_ro(broken));
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->patch_active);
        // The two 16-bit fields start at 8 and 10. The repaired values 16 and 65535 read as 00 10
        // FF FF big-endian.
        EXPECT_EQ(r->min_patch_offset, 8u);
        EXPECT_EQ(r->max_patch_offset, 10u);
        std::string buf(16, '\0');
        ASSERT_EQ(*k::flac_header_reader_read(*r, buf.data(), 16), 16u);
        EXPECT_EQ(buf.substr(8, 4), std::string("\x00\x10\xff\xff", 4));
        EXPECT_EQ(buf.substr(0, 8), on_disk.substr(0, 8));
        EXPECT_EQ(buf.substr(12), on_disk.substr(12, 4));

        // A read that starts inside a patched field must get only the overlapping part of the
        // repair, and the position must advance by exactly what was read.
        ASSERT_EQ(*k::flac_header_reader_seek(*r, k::SeekOrigin::Start, 9), 9u);
        char one = 0;
        ASSERT_EQ(*k::flac_header_reader_read(*r, &one, 1), 1u);
        EXPECT_EQ(one, '\x10');  // the second byte of the minimum only
        EXPECT_EQ(r->position, 10u);

        // Four bytes from 9 span the minimum's tail, the whole maximum and the unpatched byte at
        // 12, which must still come from disk.
        ASSERT_EQ(*k::flac_header_reader_seek(*r, k::SeekOrigin::Start, 9), 9u);
        std::string four(4, '\0');
        ASSERT_EQ(*k::flac_header_reader_read(*r, four.data(), 4), 4u);
        EXPECT_EQ(four, std::string("\x10\xff\xff", 3) + on_disk[12]);
        // Seeking to End with 0 returns the size on disk, so the in-memory patch changes no
        // lengths.
        EXPECT_EQ(*k::flac_header_reader_seek(*r, k::SeekOrigin::End, 0), on_disk.size());
        EXPECT_EQ(k::flac_header_reader_byte_len(*r), on_disk.size());
        EXPECT_TRUE(k::flac_header_reader_is_seekable(*r));
    }
    EXPECT_EQ(read_file(broken), on_disk);  // the file itself is never written

    // The whole signal comes out, equal to the intact file's.
    auto a = decode_ok(good);
    auto b = decode_ok(broken);
    // Two seconds of stereo at 44100 Hz: 88200 frames times two channels.
    EXPECT_EQ(a.samples.size(), 2u * 88200u);
    EXPECT_EQ(a.samples, b.samples);
}

// A STREAMINFO whose maximum block size is below the real frames' (1024 stated, 4096 and a
// shorter last frame written): every frame still decodes, for the analysis, the waveform
// and the sample window alike.
TEST(FlacHeaderReader, FramesLongerThanTheStatedMaximumDecode) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "3", 44100, 2, 16, "pinknoise", "vol 0.4");
    auto good = encode(wav, Codec::Flac, dir / "good.flac");
    const fs::path small = dir / "small.flac";
    fs::copy_file(good, small);
    // Writes 1024 (0x0400) into both fields while the encoder wrote 4096-sample frames. Three
    // seconds of stereo must still give 132300 frames times two.
    patch_file(small, 8, std::string("\x04\x00\x04\x00", 4));
    auto a = decode_ok(good);
    auto b = decode_ok(small);
    EXPECT_EQ(b.samples.size(), 2u * 132300u);
    EXPECT_EQ(a.samples, b.samples);
    // The waveform analysis and the PCM window reader each open the file on their own, so each is
    // checked on the same patched file.
    auto w = k::analyze_waveform(small);
    ASSERT_TRUE(w) << w.error();
    EXPECT_DOUBLE_EQ(w->durationSeconds, 3.0);
    auto d = k::read_pcm_window(small, 1.0, 0.5, 100);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->samples.size(), 100u);
}

TEST(FlacHeaderReader, SkipsOneLeadingId3TagAndKeepsThePosition) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "1");
    auto flac = encode(wav, Codec::Flac, dir / "a.flac");
    std::string body = read_file(flac);
    // Zeroes the block sizes so the reader has something to patch once it finds STREAMINFO behind
    // the tag.
    body.replace(8, 4, std::string(4, '\0'));
    // Size bytes 00 00 02 01: a tag of 257 + 10 bytes.
    std::string tag = std::string("ID3\x03\x00\x00\x00\x00\x02\x01", 10) + std::string(257, '\0');
    write_file(dir / "tagged.flac", tag + body);
    write_file(dir / "twotags.flac", tag + tag + body);

    auto r = k::open_flac_header_reader(open_ro(dir / "tagged.flac"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->patch_active);
    // 10 header bytes + 257 body bytes + 8 = 275: the minimum's offset moves by the tag's whole
    // length.
    EXPECT_EQ(r->min_patch_offset, 275u);
    std::string buf(300, '\0');
    ASSERT_EQ(*k::flac_header_reader_read(*r, buf.data(), buf.size()), 300u);
    EXPECT_EQ(buf.substr(275, 4), std::string("\x00\x10\xff\xff", 4));

    // After skipping the first tag the reader meets a second ID3 header instead of fLaC, so
    // nothing is patched.
    auto two = k::open_flac_header_reader(open_ro(dir / "twotags.flac"));
    ASSERT_TRUE(two);
    EXPECT_FALSE(two->patch_active);  // only the first tag is skipped

    // A file handed over at position 100 stays there.
    int fd = open_ro(dir / "tagged.flac");
    // Opening the reader must inspect the header, yet afterward both the descriptor's offset and
    // the reported position are back at 100.
    ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
    auto at = k::open_flac_header_reader(fd);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->position, 100u);
    EXPECT_EQ(::lseek(at->fd, 0, SEEK_CUR), 100);

    // The repaired file decodes behind its tag as well.
    auto d = decode_ok(dir / "tagged.flac");
    // 2 × 44100 values expects the make_wav defaults to give one second of 44100 Hz stereo.
    EXPECT_EQ(d.samples.size(), 2u * 44100u);
}

TEST(FlacHeaderReader, OtherFilesPassUnchanged) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "0.5");
    auto mp3 = encode(wav, Codec::Mp3, dir / "a.mp3");
    // Starts with the FLAC marker but ends after five bytes, too short for STREAMINFO, so it must
    // pass through instead of failing.
    write_file(dir / "five.bin", "fLaC\x01");
    for (const fs::path& p : {wav, mp3, dir / "five.bin"}) {
        auto r = k::open_flac_header_reader(open_ro(p));
        ASSERT_TRUE(r) << p;
        EXPECT_FALSE(r->patch_active) << p;
        std::string all;
        char buf[4096];
        // Reads until a zero-length result marks the end; the concatenation must equal the file
        // byte for byte.
        for (;;) {
            auto n = k::flac_header_reader_read(*r, buf, sizeof buf);
            ASSERT_TRUE(n);
            if (*n == 0) break;
            all.append(buf, *n);
        }
        EXPECT_EQ(all, read_file(p)) << p;
    }
}

// ---------------------------------------------------------------------------------------
// Opening containers safely

TEST(MediaProbe, FailuresAreWordedAndNothingElseIsOpened) {
    TempDir dir;
    auto wav = make_wav(dir / "real.wav", "1");
    write_file(dir / "text.mp3", "hello, this is a text file and not audio at all\n");
    std::string lines;
    // 4000 lines of 32 bytes each make 128000 bytes of text, a far larger input to format
    // detection than the short file.
    for (int i = 0; i < 4000; ++i) lines += "just another line of plain text\n";
    write_file(dir / "long-text.mp3", lines);
    // Playlists that would make a demuxer read another file.
    write_file(dir / "concat.mp3", "ffconcat version 1.0\nfile '" + wav.string() + "'\n");
    write_file(dir / "hls.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:10.0,\nfile://" +
                                    wav.string() + "\n#EXT-X-ENDLIST\n");
    write_file(dir / "hls.m3u8.mp3", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + wav.string() + "\n");

    // A missing path reports the OS error text after a fixed prefix.
    auto missing = k::probe_media_file(dir / "missing.mp3");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to open file: No such file or directory");

    for (const char* name : {"text.mp3", "long-text.mp3", "concat.mp3", "hls.mp3", "hls.m3u8.mp3"}) {
        auto r = k::probe_media_file(dir / name);
        ASSERT_FALSE(r) << name << " was opened";
        // rfind(prefix, 0) == 0 is a starts-with test; whatever follows the prefix is left free.
        EXPECT_EQ(r.error().rfind("Unsupported format: ", 0), 0u) << r.error();
        // The full decode must refuse the same inputs with the same prefix, so it cannot open what
        // the probe refuses.
        auto d = k::decode_to_interleaved(dir / name);
        ASSERT_FALSE(d) << name;
        EXPECT_EQ(d.error().rfind("Unsupported format: ", 0), 0u) << d.error();
    }
    // A folder is not a media file either.
    fs::create_directories(dir / "folder.mp3");
    // A directory fails during the FLAC header reader's setup with the OS error text, before any
    // format probing.
    auto folder = k::probe_media_file(dir / "folder.mp3");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Failed to initialize FLAC header reader: Is a directory");
}

TEST(MediaProbe, ContainerWithoutAudioHasNoTrack) {
    TempDir dir;
    run_or_fail("ffmpeg -nostdin -v error -f lavfi -i color=c=red:s=16x16:d=1 -c:v ffv1 -f matroska " +
                sh_quote((dir / "video.mka").string()));
    // The Matroska file holds only an FFV1 video stream. Probing succeeds, and the missing audio
    // is reported with one message by both track selection and the whole decode.
    auto media = k::probe_media_file(dir / "video.mka");
    ASSERT_TRUE(media) << media.error();
    auto t = k::select_audio_track(**media);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "No audio track found in file");
    auto d = k::decode_to_interleaved(dir / "video.mka");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "No audio track found in file");
}

TEST(MediaProbe, HeaderWithoutRateOrChannelsIsAnErrorString) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "0.5", 44100, 2);
    fs::copy_file(wav, dir / "rate0.wav");
    // In the canonical 44-byte WAV header the channel count is the 16-bit field at 22 and the
    // sample rate the 32-bit field at 24.
    patch_file(dir / "rate0.wav", 24, std::string(4, '\0'));  // fmt sample rate
    fs::copy_file(wav, dir / "chan0.wav");
    patch_file(dir / "chan0.wav", 22, std::string(2, '\0'));  // fmt channel count
    // The demuxer itself refuses a rate of 0; a stream without channels is named as such.
    const std::pair<const char*, const char*> cases[] = {{"rate0.wav", "Unsupported format: "},
                                                         {"chan0.wav", "Unknown channels"}};
    // Both the interleaved decode and the 8 kHz decode must fail with the same message prefix for
    // each broken header.
    for (auto [name, text] : cases) {
        auto d = k::decode_to_interleaved(dir / name);
        ASSERT_FALSE(d) << name << " decoded " << d->samples.size() << " samples";
        EXPECT_EQ(d.error().rfind(text, 0), 0u) << d.error();
        auto m = k::decode_to_mono_8k(dir / name, std::nullopt);
        ASSERT_FALSE(m) << name;
        EXPECT_EQ(m.error().rfind(text, 0), 0u) << m.error();
    }
}

// ---------------------------------------------------------------------------------------
// Decoding every format against ffmpeg's own decode

TEST(Decode, LosslessFormatsMatchTheReferenceExactly) {
    TempDir dir;
    struct Case {
        const char* name;
        Codec codec;
        int bits;
        int channels;
        int rate;
    };
    const Case cases[] = {
        {"s16.flac", Codec::Flac, 16, 2, 44100}, {"s24.flac", Codec::Flac, 24, 1, 48000},
        {"s16.m4a", Codec::Alac, 16, 2, 44100},  {"s16.ape", Codec::Ape, 16, 2, 44100},
        {"s24.ape", Codec::Ape, 24, 2, 44100},
    };
    // Plain 16-bit WAV first: the decoder's floats must equal ffmpeg's float decode exactly.
    auto plain = make_wav(dir / "plain.wav", "2.5", 44100, 2, 16, "whitenoise", "vol 0.4");
    {
        auto d = decode_ok(plain);
        EXPECT_EQ(d.sample_rate, 44100u);
        EXPECT_EQ(d.channels, 2u);
        EXPECT_EQ(d.samples, ffmpeg_decode_f32(plain));
    }
    for (const auto& c : cases) {
        auto wav = make_wav(dir / (std::string(c.name) + ".wav"), "2.5", c.rate, c.channels, c.bits,
                            "pinknoise", "vol 0.4");
        // Bit depth, channel count and rate vary per case, so each decoder's conversion is checked
        // beyond the 16-bit stereo path.
        auto file = encode(wav, c.codec, dir / c.name);
        auto d = decode_ok(file);
        EXPECT_EQ(d.sample_rate, static_cast<uint32_t>(c.rate)) << c.name;
        EXPECT_EQ(d.channels, static_cast<uint16_t>(c.channels)) << c.name;
        auto ref = ffmpeg_decode_f32(file);
        // Sizes are asserted first, so a length mismatch is reported as such and ends the case.
        ASSERT_EQ(d.samples.size(), ref.size()) << c.name;
        EXPECT_TRUE(d.samples == ref) << c.name;
        // and the source itself: lossless really is lossless
        EXPECT_TRUE(ref == ffmpeg_decode_f32(wav)) << c.name;
    }
}

TEST(Decode, LossyFormatsStayCloseToTheReference) {
    TempDir dir;
    auto wav = make_wav(dir / "src.wav", "3", 44100, 2, 16, "sine 300 sine 2000", "vol 0.5");
    const std::pair<const char*, Codec> cases[] = {{"a.mp3", Codec::Mp3}, {"a.ogg", Codec::Vorbis},
                                                   {"a.m4a", Codec::Aac}, {"a.aac", Codec::Adts},
                                                   {"a.wma", Codec::Wma}};
    for (const auto& [name, codec] : cases) {
        auto file = encode(wav, codec, dir / name);
        auto d = decode_ok(file);
        auto ref = ffmpeg_decode_f32(file);
        EXPECT_EQ(d.channels, 2u) << name;
        EXPECT_EQ(d.sample_rate, 44100u) << name;
        ASSERT_EQ(d.samples.size(), ref.size()) << name;  // the tail is drained, nothing is lost
        double worst = 0.0;
        // Largest absolute difference from the reference; exact equality is not required for lossy
        // codecs, only a gap below 1e-4 per value.
        for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(double(d.samples[i]) - ref[i]));
        EXPECT_LT(worst, 1e-4) << name;
        // At least 2.9 s of stereo: 2 × 44100 × 29 / 10 = 255780 values. This rules out passing
        // merely because both decodes came out equally short.
        EXPECT_GT(d.samples.size(), 2u * 44100u * 29 / 10) << name;
    }
}

TEST(Decode, TruncatedStreamGivesItsBeginningWithoutError) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "3", 44100, 2, 16, "whitenoise", "vol 0.3");
    auto flac = encode(wav, Codec::Flac, dir / "a.flac");
    std::string d = read_file(flac);
    // Keeps the first half of the bytes; the decode must stop early without reporting an error.
    write_file(dir / "cut.flac", d.substr(0, d.size() / 2));
    auto full = decode_ok(flac);
    auto cut = decode_ok(dir / "cut.flac");
    ASSERT_GT(cut.samples.size(), 0u);
    ASSERT_LT(cut.samples.size(), full.samples.size());
    // The last 8192 values, 4096 stereo frames, are left out of the comparison. Everything before
    // them must match the intact decode from its start.
    EXPECT_TRUE(std::equal(cut.samples.begin(), cut.samples.end() - 8192, full.samples.begin()));
}

TEST(Decode, SeveralFilesAtOnceGiveTheSameResults) {
    TempDir dir;
    std::vector<fs::path> files;
    auto wav = make_wav(dir / "a.wav", "2", 44100, 2, 16, "pinknoise", "vol 0.3");
    files.push_back(encode(wav, Codec::Flac, dir / "a.flac"));
    files.push_back(encode(wav, Codec::Mp3, dir / "a.mp3"));
    files.push_back(encode(wav, Codec::Ape, dir / "a.ape"));
    std::vector<std::vector<float>> expected;
    for (auto& f : files) expected.push_back(decode_ok(f).samples);
    std::vector<std::thread> threads;
    // int rather than bool, because std::vector<bool> packs elements into shared words and
    // concurrent writes to different elements would touch the same memory; with int each thread
    // has its own slot.
    std::vector<int> same(9, 0);
    for (int t = 0; t < 9; ++t)
        threads.emplace_back([&, t] {
            auto r = k::decode_to_interleaved(files[t % 3]);
            same[t] = r && r->samples == expected[t % 3];
        });
    for (auto& th : threads) th.join();
    for (int v : same) EXPECT_TRUE(v);
}

// ---------------------------------------------------------------------------------------
// Monkey's Audio

TEST(Ape, HeaderIsReadAndFramesDecodeInAnyOrder) {
    TempDir dir;
    // 4 s at 44100 Hz: 73728 blocks per frame, so three frames (the last one short).
    auto wav = make_wav(dir / "a.wav", "176400s", 44100, 2, 16, "pinknoise", "vol 0.4");
    auto ape = encode(wav, Codec::Ape, dir / "a.ape");
    auto dec = k::open_ape_decoder(ape);
    ASSERT_TRUE(dec) << dec.error();
    const auto& info = (*dec)->info();
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.bits_per_sample, 16u);
    EXPECT_EQ(info.blocks_per_frame, 73728u);
    EXPECT_EQ(info.total_frames, 3u);
    EXPECT_EQ(info.total_samples, 176400u);
    EXPECT_EQ(info.final_frame_blocks, 176400u - 2 * 73728u);
    EXPECT_EQ(info.duration_ms, 4000u);

    // Drops the 44-byte WAV header to get the raw 16-bit PCM the frames must reproduce.
    const std::string pcm = read_file(wav).substr(44);
    std::vector<std::string> frames(3);
    // Frames are decoded out of order and with repeats, so no frame may depend on state left
    // behind by the previous decode.
    for (uint32_t i : {2u, 0u, 1u, 1u, 2u}) {
        auto f = (*dec)->decode_frame(i);
        ASSERT_TRUE(f) << i << ": " << f.error();
        frames[i].assign(f->begin(), f->end());
    }
    EXPECT_EQ(frames[0] + frames[1] + frames[2], pcm);
    // Index 3 is one past the last frame and must fail.
    EXPECT_FALSE((*dec)->decode_frame(3));
    // Straight to floats: the same values as the bytes converted.
    std::vector<float> floats;
    // The same vector is passed each time and must equal just that frame's values afterward, so
    // the call replaces its contents rather than appending.
    for (uint32_t i : {1u, 0u, 2u}) {
        ASSERT_TRUE((*dec)->decode_frame_samples(i, floats)) << i;
        const std::string& b = frames[i];
        EXPECT_EQ(floats, k::pcm_bytes_to_f32({reinterpret_cast<const uint8_t*>(b.data()), b.size()}, 16)) << i;
    }
    EXPECT_FALSE((*dec)->decode_frame_samples(3, floats));

    auto dur = k::probe_duration_secs(ape);
    ASSERT_TRUE(dur);
    EXPECT_EQ(*dur, 4.0);
}

TEST(Ape, BadHeadersAreRefusedBeforeUse) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "1", 44100, 2, 16);
    auto ape = encode(wav, Codec::Ape, dir / "a.ape");
    const std::string good = read_file(ape);
    ASSERT_EQ(good.substr(0, 4), "MAC ");
    // Version 3990 layout: descriptor 52 bytes, then the header.
    struct Case {
        const char* name;
        size_t off;
        std::string bytes;
        const char* error;
    };
    // The header follows the 52-byte descriptor: +4 is blocks per frame, +12 total frames, +18
    // channels and +20 sample rate. Offset 4 is the version and offset 16 lies in the descriptor.
    // Values are little-endian: \x10\x0e is 0x0e10 = 3600, and \x63 is 99.
    const Case cases[] = {
        {"rate0", 52 + 20, std::string(4, '\0'), "Failed to initialize APE decoder: invalid sample rate 0"},
        {"chan0", 52 + 18, std::string(2, '\0'), "Failed to initialize APE decoder: invalid channel count 0"},
        {"chan99", 52 + 18, std::string("\x63\x00", 2), "Failed to initialize APE decoder: invalid channel count 99"},
        {"bpf0", 52 + 4, std::string(4, '\0'), "Failed to initialize APE decoder: invalid blocks per frame 0"},
        {"seektable", 16, std::string("\x00\x00\x00\x70", 4), "Failed to initialize APE decoder: seek table lies outside the file"},
        {"frames", 52 + 12, std::string("\xff\xff\xff\x0f", 4), "Failed to initialize APE decoder: seek table shorter than the frame count"},
        {"version", 4, std::string("\x10\x0e", 2), "Failed to initialize APE decoder: unsupported Monkey's Audio version 3600"},
    };
    // Each case patches one field in a copy of the good file. It expects the same message from the
    // APE decoder and from the generic decode, so both go through the same header checks.
    for (const auto& c : cases) {
        fs::path p = dir / (std::string(c.name) + ".ape");
        std::string d = good;
        d.replace(c.off, c.bytes.size(), c.bytes);
        write_file(p, d);
        auto r = k::open_ape_decoder(p);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        auto l = k::decode_to_interleaved(p);
        ASSERT_FALSE(l) << c.name;
        EXPECT_EQ(l.error(), c.error);
    }
    // Not Monkey's Audio at all, though named so: never probed as another format.
    fs::copy_file(wav, dir / "wave.APE");
    auto r = k::open_ape_decoder(dir / "wave.APE");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to initialize APE decoder: not a Monkey's Audio file");
    // A missing file fails at open with the OS error text, before any header check.
    auto missing = k::open_ape_decoder(dir / "none.ape");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to open APE file: No such file or directory");

    // A header of zero frames is an empty signal with the header's shape.
    std::string zero = good;
    // Total frames set to 0: the decode succeeds with no samples, while channels and rate still
    // come from the header.
    zero.replace(52 + 12, 4, std::string(4, '\0'));
    write_file(dir / "zero.ape", zero);
    auto z = k::decode_to_interleaved(dir / "zero.ape");
    ASSERT_TRUE(z) << z.error();
    EXPECT_TRUE(z->samples.empty());
    EXPECT_EQ(z->channels, 2u);
    EXPECT_EQ(z->sample_rate, 44100u);
}

TEST(Ape, PathTestUsesTheLastExtension) {
    // Only the final extension counts, compared without regard to case. ".ape" alone has no
    // extension, and a non-UTF-8 extension never matches.
    const std::pair<const char*, bool> cases[] = {{"a.ape", true},   {"a.APE", true}, {"/x/b.Ape", true},
                                                  {"a.ape.mp3", false}, {"ape", false}, {".ape", false},
                                                  {"a.apex", false}, {"a.\xff", false}};
    for (auto [p, want] : cases) EXPECT_EQ(k::is_ape_path(p), want) << p;
}

// ---------------------------------------------------------------------------------------
// Sample conversion

TEST(PcmBytes, EachWidthConvertsExactly) {
    auto f = [](std::string b, uint16_t bits) {
        return k::pcm_bytes_to_f32(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()), bits);
    };
    // 4 bits gives bits / 8 = 0 bytes per sample, hence an empty result.
    EXPECT_TRUE(f("\x01\x02\x03", 4).empty());
    // 16-bit signed little-endian divided by 32768: 0x8000 is -1 and 0x7fff is 32767/32768. The
    // odd fifth byte is dropped.
    EXPECT_EQ(f(std::string("\x00\x80\xff\x7f\x05", 5), 16), (std::vector<float>{-1.0f, 32767.0f / 32768.0f}));
    // 8-bit is unsigned with 0x80 as zero: 0x00 gives -1, 0x80 gives 0 and 0xff gives 127/128 =
    // 0.9921875.
    EXPECT_EQ(f(std::string("\x00\x80\xff", 3), 8), (std::vector<float>{-1.0f, 0.0f, 0.9921875f}));
    // 24-bit: 0x800000 gives -1 and 0x7fffff gives 8388607/8388608.
    EXPECT_EQ(f(std::string("\x00\x00\x80\xff\xff\x7f", 6), 24), (std::vector<float>{-1.0f, 8388607.0f / 8388608.0f}));
    // 32-bit: 0x7fffffff divided by 2^31 rounds to 1.0f in float, and 0x80000000 gives -1.
    EXPECT_EQ(f(std::string("\xff\xff\xff\x7f\x00\x00\x00\x80", 8), 32), (std::vector<float>{1.0f, -1.0f}));
    // Other widths give zeros, one per bits / 8 bytes rounded down: 3 / 1 = 3, 5 / 2 = 2 and 16 /
    // 8 = 2.
    EXPECT_EQ(f(std::string(3, '\x11'), 12), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(f(std::string(5, '\x11'), 20), (std::vector<float>{0, 0}));
    EXPECT_EQ(f(std::string(16, '\x11'), 64), (std::vector<float>{0, 0}));
}

// ---------------------------------------------------------------------------------------
// Tags and properties

TEST(Properties, TagsFollowTheirPrecedenceAndDefaults) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "2");
    // MP3 with spaces around the title, a spaces-only album and a picture.
    run_or_fail("lame --quiet -b 192 --tt '  Song  ' --ta 'The Artist' --tl '   ' --ty 1999 --tn 3 --tg Rock " +
                sh_quote(wav.string()) + " " + sh_quote((dir / "tagged.mp3").string()));
    {
        // TagLib takes ownership of the picture frame passed to addFrame. The save writes ID3v2 as
        // version 2.4 without stripping lame's other tags.
        TagLib::MPEG::File f((dir / "tagged.mp3").c_str());
        auto* pic = new TagLib::ID3v2::AttachedPictureFrame;
        pic->setMimeType("image/png");
        pic->setPicture(TagLib::ByteVector("\x89PNG fake", 9));
        f.ID3v2Tag(true)->addFrame(pic);
        f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
    }
    auto p = k::read_audio_properties(dir / "tagged.mp3");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->format, "MP3");
    // Values are trimmed, so an album of only spaces counts as missing and gets the "Unknown"
    // default.
    EXPECT_EQ(p->tags.title, "Song");
    EXPECT_EQ(p->tags.artist, "The Artist");
    EXPECT_EQ(p->tags.album, "Unknown");
    EXPECT_EQ(p->tags.year, "1999");
    EXPECT_EQ(p->tags.track_number, "3");
    EXPECT_EQ(p->tags.genre, "Rock");
    EXPECT_TRUE(p->has_artwork);
    // MP3 duration and bit rate are approximate, so both are checked with a tolerance.
    EXPECT_NEAR(p->duration_secs, 2.0, 0.06);
    EXPECT_NEAR(p->bitrate_kbps, 192, 12);

    // No tags at all.
    encode(wav, Codec::Mp3, dir / "My Song.mp3");
    // With no tags the title falls back to the file stem and artist, album and year to "Unknown",
    // while track, genre and album artist stay empty.
    auto q = k::read_audio_properties(dir / "My Song.mp3");
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(q->tags.title, "My Song");
    EXPECT_EQ(q->tags.artist, "Unknown");
    EXPECT_EQ(q->tags.album, "Unknown");
    EXPECT_EQ(q->tags.year, "Unknown");
    EXPECT_EQ(q->tags.track_number, "");
    EXPECT_EQ(q->tags.genre, "");
    EXPECT_EQ(q->tags.album_artist, "");
    EXPECT_FALSE(q->has_artwork);

    // FLAC: its Vorbis comments win over an ID3v2 tag in front, which fills the rest.
    run_or_fail("flac -s -f --tag=TITLE=Inner --tag=ALBUMARTIST=Band -o " + sh_quote((dir / "c.flac").string()) + " " +
                sh_quote(wav.string()));
    // An ID3v2 tag with a title, an album and 64 bytes of padding goes in front of a FLAC whose
    // Vorbis comments set a title and an album artist.
    write_file(dir / "front.flac",
               id3v2_tag({{"TIT2", "Outer"}, {"TALB", "Outer Album"}}, 64) + read_file(dir / "c.flac"));
    auto r = k::read_audio_properties(dir / "front.flac");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->format, "FLAC");
    // Where both sources have a field the Vorbis comment wins (title); the ID3 tag fills what the
    // comments lack (album).
    EXPECT_EQ(r->tags.title, "Inner");
    EXPECT_EQ(r->tags.album, "Outer Album");
    EXPECT_EQ(r->tags.album_artist, "Band");
    EXPECT_EQ(r->duration_secs, 2.0);
    // The prepended tag must not change the decoded samples.
    EXPECT_EQ(decode_ok(dir / "front.flac").samples, decode_ok(dir / "c.flac").samples);
}

TEST(Properties, FirstNonEmptyValueWinsPerField) {
    k::Tags t;
    // Each field takes the first non-blank value after trimming. TITLE's blank first entry is
    // skipped for "First", which beats TIT2, and Author beats ARTIST. " 7 " becomes "7", and
    // COMMENT fills nothing. Album stays empty because no "Unknown" default is applied here.
    k::detail::fill_tags_from_metadata({{"TITLE", {"  ", "First"}},
                                {"TIT2", {"Second"}},
                                {"Author", {"Writer"}},
                                {"ARTIST", {"Later"}},
                                {"TDRC", {"2001"}},
                                {"TRCK", {" 7 "}},
                                {"TCON", {"Jazz"}},
                                {"COMMENT", {"ignored"}}},
                               t);
    EXPECT_EQ(t.title, "First");
    EXPECT_EQ(t.artist, "Writer");
    EXPECT_EQ(t.year, "2001");
    EXPECT_EQ(t.track_number, "7");
    EXPECT_EQ(t.genre, "Jazz");
    EXPECT_EQ(t.album, "");
    EXPECT_EQ(k::trim_white_space("\xc2\xa0 x y\t\xe3\x80\x80"), "x y");  // no-break and ideographic spaces
}

TEST(Properties, MonkeysAudioTagsAndDefaults) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "1.2345", 44100, 2);
    auto plain = encode(wav, Codec::Ape, dir / "Plain Name.ape");
    fs::copy_file(plain, dir / "tagged.ape");
    {
        // Keys in mixed case, plus a binary item under the cover-art key.
        TagLib::APE::File f((dir / "tagged.ape").c_str());
        auto* tag = f.APETag(true);
        tag->addValue("TITLE", "Upper Key");
        tag->addValue("artist", "  Lower Key ");
        tag->addValue("Genre", "Never Read");
        tag->setData("Cover Art (Front)", TagLib::ByteVector("x\0img", 5));
        ASSERT_TRUE(f.save());
    }
    auto p = k::read_audio_properties(dir / "tagged.ape");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->format, "APE");
    // Keys match regardless of case (TITLE, artist). Genre is not taken from the APE tag, and the
    // binary cover item leaves has_artwork false.
    EXPECT_EQ(p->tags.title, "Upper Key");
    EXPECT_EQ(p->tags.artist, "Lower Key");
    EXPECT_EQ(p->tags.album, "Unknown");
    EXPECT_EQ(p->tags.genre, "");
    EXPECT_EQ(p->tags.album_artist, "");
    EXPECT_FALSE(p->has_artwork);
    // 1.2345 s is kept as whole milliseconds, 1234 ms, and read back as 1.234 s.
    EXPECT_EQ(p->duration_secs, 1.234);  // millisecond resolution

    // Untagged APE takes its title from the file name and "Unknown" elsewhere; probe_duration_secs
    // gives the same millisecond length.
    auto q = k::read_audio_properties(plain);
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(q->tags.title, "Plain Name");
    EXPECT_EQ(q->tags.artist, "Unknown");
    EXPECT_EQ(q->tags.year, "Unknown");
    EXPECT_EQ(*k::probe_duration_secs(plain), 1.234);
}

TEST(Properties, NamesAndBitRates) {
    // 10,000,000 bytes × 8 / 600 s / 1000 = 133.3 kbps, rounded down to 133. A zero or NaN
    // duration gives 0.
    EXPECT_EQ(k::compute_bitrate_kbps(10'000'000, 600.0), 133u);
    EXPECT_EQ(k::compute_bitrate_kbps(10'000'000, 0.0), 0u);
    EXPECT_EQ(k::compute_bitrate_kbps(10'000'000, std::nan("")), 0u);
    // An enormous rate saturates at UINT32_MAX, 4294967295, instead of wrapping.
    EXPECT_EQ(k::compute_bitrate_kbps(UINT64_MAX, 1e-9), 4294967295u);
    // format_name upper-cases the last extension. No extension, or one that is not valid UTF-8,
    // gives "UNKNOWN".
    EXPECT_EQ(k::format_name("x/a.aac"), "AAC");
    EXPECT_EQ(k::format_name("x/a.Ape"), "APE");
    EXPECT_EQ(k::format_name("x/noext"), "UNKNOWN");
    EXPECT_EQ(k::format_name("x/a.\xff"), "UNKNOWN");
    // file_stem_title strips only the last extension, keeps a leading-dot name whole and returns
    // "Unknown" for a name that is not valid UTF-8.
    EXPECT_EQ(k::file_stem_title("d/a.b.mp3"), "a.b");
    EXPECT_EQ(k::file_stem_title("d/.hidden"), ".hidden");
    EXPECT_EQ(k::file_stem_title("d/\xff.mp3"), "Unknown");
}

TEST(Properties, DurationProbe) {
    TempDir dir;
    // 88200 samples at 44100 Hz is exactly 2 s, so WAV and FLAC durations can be compared exactly.
    auto wav = make_wav(dir / "a.wav", "88200s", 44100, 2);
    EXPECT_EQ(*k::probe_duration_secs(wav), 2.0);
    auto flac = encode(wav, Codec::Flac, dir / "a.flac");
    EXPECT_EQ(*k::probe_duration_secs(flac), 2.0);
    // Plain text named .flac is refused with the unsupported-format prefix, not read as FLAC.
    write_file(dir / "t.flac", "not a flac file, only words");
    auto bad = k::probe_duration_secs(dir / "t.flac");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("Unsupported format: ", 0), 0u);
    auto missing = k::probe_duration_secs(dir / "none.flac");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to open file: No such file or directory");
}

// A length FFmpeg only estimates from the bit rate is unknown; decoding gives the real one.
// Four seconds of silence in front make the first frames' bit rate far too low.
TEST(Properties, LengthsGuessedFromTheBitRateAreUnknown) {
    TempDir dir;
    // 20 s of pink noise after 4 s of padded silence makes 24 s in all.
    auto wav = make_wav(dir / "a.wav", "20", 44100, 2, 16, "pinknoise", "vol 0.4 pad 4 0");
    // lame's -t leaves out its VBR info tag, so no header states the length.
    run_or_fail("lame --quiet -V 2 -t " + sh_quote(wav.string()) + " " + sh_quote((dir / "vbr.mp3").string()));
    const fs::path files[] = {dir / "vbr.mp3", encode(wav, Codec::Adts, dir / "a.aac")};
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.filename().string());
        // The probe and the property reader both report 0 instead of the estimate, and with no
        // length the bit rate is 0 as well.
        EXPECT_EQ(*k::probe_duration_secs(f), 0.0);
        auto p = k::read_audio_properties(f);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->duration_secs, 0.0);
        EXPECT_EQ(p->bitrate_kbps, 0u);
        auto d = k::decode_to_mono_8k(f, std::nullopt);
        ASSERT_TRUE(d) << d.error();
        // The 8 kHz decode counts what it actually decodes, so its duration comes out at the real
        // 24 s.
        EXPECT_NEAR(d->duration_secs, 24.0, 0.1);
    }
    // A constant bit rate MP3 and an AAC in MP4 keep the length their headers give.
    EXPECT_NEAR(*k::probe_duration_secs(encode(wav, Codec::Mp3, dir / "cbr.mp3")), 24.0, 0.1);
    EXPECT_NEAR(*k::probe_duration_secs(encode(wav, Codec::Aac, dir / "a.m4a")), 24.0, 0.1);
}

// ---------------------------------------------------------------------------------------
// Whole-file decode at 8000 Hz

TEST(Decode8k, LimitsResamplingAndFacts) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "12", 44100, 2, 16, "sine 440", "vol 0.5");
    auto flac = encode(wav, Codec::Flac, dir / "a.flac");
    // A limit of 80000 samples is 10 s at 8 kHz out of 12. The result still carries the format,
    // name-derived tags, defaults and the full-file duration.
    auto limited = k::decode_to_mono_8k(flac, 80000);
    ASSERT_TRUE(limited) << limited.error();
    EXPECT_EQ(limited->samples.size(), 80000u);
    EXPECT_EQ(limited->format, "FLAC");
    EXPECT_EQ(limited->tags.title, "a");
    EXPECT_EQ(limited->tags.artist, "Unknown");
    EXPECT_EQ(limited->tags.track_number, "");
    EXPECT_EQ(limited->duration_secs, 12.0);
    // The RMS of a sine with amplitude 0.5 is 0.5/√2 ≈ 0.354.
    EXPECT_NEAR(limited->rms, 0.5 / std::sqrt(2.0), 0.01);

    // Without a limit, 12 s × 44100 = 529200 input frames divided by the ratio 44100/8000 = 5.5125
    // give 96000 exactly. The limited result must be this one's prefix.
    auto whole = k::decode_to_mono_8k(flac, std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->samples.size(), 96000u);  // floor(529200 / 5.5125)
    EXPECT_TRUE(std::equal(limited->samples.begin(), limited->samples.end(), whole->samples.begin()));
    // The bit rate comes from the file size and the 12 s duration.
    EXPECT_EQ(whole->bitrate_kbps, k::compute_bitrate_kbps(fs::file_size(flac), 12.0));

    // A limit of 0 yields no samples and an RMS of exactly 0.
    auto none = k::decode_to_mono_8k(flac, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->samples.empty());
    EXPECT_EQ(none->rms, 0.0f);

    // 8000 Hz mono is taken as decoded.
    auto w8 = make_wav(dir / "m8.wav", "1.5", 8000, 1, 16, "pinknoise", "vol 0.3");
    // At 8000 Hz mono the decode is taken as is, so the first 5000 values equal ffmpeg's decode
    // cut to the same length.
    auto d8 = k::decode_to_mono_8k(w8, 5000);
    ASSERT_TRUE(d8);
    auto ref = ffmpeg_decode_f32(w8);
    ref.resize(5000);
    EXPECT_EQ(d8->samples, ref);

    // Monkey's Audio with its tag.
    auto ape = encode(wav, Codec::Ape, dir / "b.ape");
    {
        // Adds a Track item so the APE tag path sets track_number.
        TagLib::APE::File f(ape.c_str());
        f.APETag(true)->addValue("Track", "4");
        ASSERT_TRUE(f.save());
    }
    auto a = k::decode_to_mono_8k(ape, std::nullopt);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->format, "APE");
    EXPECT_EQ(a->tags.track_number, "4");
    EXPECT_EQ(a->tags.title, "b");
    // APE is lossless and encodes the same WAV as the FLAC, so the 8 kHz samples must be
    // identical.
    EXPECT_EQ(a->samples, whole->samples);
    EXPECT_EQ(a->duration_secs, 12.0);
}

TEST(Decode8k, ResamplerRoundsDownAndNeverPads) {
    // 10 s at 44100 Hz gives exactly 80000 outputs.
    std::vector<float> x(441000, 0.25f);
    EXPECT_EQ(k::resample_to_8k(x, 44100).size(), 80000u);
    // 3 inputs at 16000 Hz: 3 / 2 = 1.5 rounds down to 1 output, the first input.
    EXPECT_EQ(k::resample_to_8k(std::vector<float>{1, 2, 3}, 16000), (std::vector<float>{1}));
    // Upsampling 2 inputs at 4000 Hz gives 4 outputs: 0, then 0.5 between the inputs, then 1 held
    // twice at the last input instead of zero padding.
    EXPECT_EQ(k::resample_to_8k(std::vector<float>{0, 1}, 4000), (std::vector<float>{0, 0.5f, 1, 1}));
    // A rate of 0 gives an empty result.
    EXPECT_TRUE(k::resample_to_8k(std::vector<float>{1}, 0).empty());
}
