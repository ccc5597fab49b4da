/*
 * Reads Monkey's Audio in two stages: read_ape_stream_info parses and range-checks the header
 * itself through a file descriptor, then open_ape_decoder opens the file again through the
 * container library and sets up a decoder for the track select_audio_track picks. read_frame seeks
 * to a frame's index entry unless the demuxer already sits there, sends one packet to the decoder
 * and hands each decoded AVFrame to a callback. decode_frame turns those frames into little-endian
 * PCM bytes and decode_frame_samples turns them into floats, both through each_pcm_value, which
 * brings every sample format to the header's bit width. next_frame_ carries the position between
 * calls, so reading in order needs no seeks.
 */
#include "media/ape_decoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "base/file_names.h"
#include "base/utf8.h"
#include "media/container.h"
#include "media/detail/io.h"

namespace kl {

namespace fs = std::filesystem;
using detail::le16;
using detail::le32;
using detail::open_for_reading;
using detail::read_up_to;

// Only the lower-cased extension is compared, so "x.APE" matches and a path without an extension
// does not.
bool is_ape_path(const fs::path& path) {
    auto ext = path_extension(path);
    return ext && utf8_lower_text(*ext) == "ape";
}

namespace {

// Reads and checks the header of the file behind fd (the file position is not used).
// Errors are the parser's own text.
Result<ApeStreamInfo> read_ape_stream_info(int fd) {
    // fstat gives the file size that later checks the seek table against; anything but a regular
    // file is refused.
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno_error(errno);
    if (!S_ISREG(st.st_mode)) return make_error(ErrorKind::BadInput, "not a regular file");
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    // read_at reads at an absolute offset; its bool tells whether all len bytes came back, so a
    // short read near the end is kept apart from an I/O error.
    auto read_at = [&](uint8_t* buf, size_t len, uint64_t off) -> Result<bool> {
        ssize_t n = read_up_to(fd, buf, len, static_cast<int64_t>(off));
        if (n < 0) return errno_error(errno);
        return static_cast<size_t>(n) == len;
    };

    // Leading ID3v2 tags (a footer adds 10 bytes), as the demuxer skips them.
    uint64_t b = 0;
    // At most 16 tags are skipped. A header only counts as ID3v2 if its version bytes are not 0xFF
    // and every size byte has its top bit clear (synchsafe).
    for (int i = 0; i < 16; ++i) {
        uint8_t h[10];
        auto ok = read_at(h, sizeof h, b);
        if (!ok) return std::move(ok).take_error();
        if (!*ok || std::memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF ||
            ((h[6] | h[7] | h[8] | h[9]) & 0x80))
            break;
        // The size is four 7-bit groups: bytes 00 00 02 01 give 2<<7 | 1 = 257, so the next tag or
        // header starts 267 bytes further on, or 277 when bit 0x10 of byte 5 announces a footer.
        uint64_t len = (static_cast<uint64_t>(h[6]) << 21) | (static_cast<uint64_t>(h[7]) << 14) |
                       (static_cast<uint64_t>(h[8]) << 7) | h[9];
        b += len + 10 + ((h[5] & 0x10) ? 10 : 0);
    }

    // 52 bytes cover the newer descriptor, while older headers use only the first 32, so a short
    // read is allowed until the version is known.
    uint8_t d[52];
    auto ok = read_at(d, sizeof d, b);
    if (!ok) return std::move(ok).take_error();
    // size < b + 32 also catches a file too short for even the older header, whose read may have
    // come back short.
    if (size < b + 32 || std::memcmp(d, "MAC ", 4) != 0) return make_error("not a Monkey's Audio file");

    ApeStreamInfo info;
    info.version = le16(d + 4);
    if (info.version < 3800 || info.version > 3990)
        return make_error("unsupported Monkey's Audio version " + std::to_string(info.version));

    uint64_t seektable_offset = 0;
    uint64_t seektable_length = 0;
    uint16_t flags = 0;
    // From this version on, a descriptor of desc_len bytes is followed by a header of header_len
    // bytes and then the seek table, and the full 52-byte read is required.
    if (info.version >= 3980) {
        if (!*ok) return make_error("truncated Monkey's Audio header");
        const uint32_t desc_len = le32(d + 8);
        const uint32_t header_len = le32(d + 12);
        seektable_length = le32(d + 16);
        // The lengths must at least cover the fields read here: 52 bytes of descriptor and 24 of
        // header.
        if (desc_len < 52 || header_len < 24) return make_error("invalid Monkey's Audio header lengths");
        uint8_t h[24];
        auto hk = read_at(h, sizeof h, b + desc_len);
        if (!hk) return std::move(hk).take_error();
        if (!*hk) return make_error("truncated Monkey's Audio header");
        flags = le16(h + 2);
        info.blocks_per_frame = le32(h + 4);
        info.final_frame_blocks = le32(h + 8);
        info.total_frames = le32(h + 12);
        info.bits_per_sample = le16(h + 16);
        info.channels = le16(h + 18);
        info.sample_rate = le32(h + 20);
        // For example, with b = 0, desc_len = 52 and header_len = 24, the seek table starts at
        // offset 76.
        seektable_offset = b + desc_len + header_len;
    } else {
        // Older files keep their fields in the first 32 bytes; optional fields after them appear
        // only when their flag is set.
        const uint16_t compression = le16(d + 6);
        flags = le16(d + 8);
        info.channels = le16(d + 10);
        info.sample_rate = le32(d + 12);
        info.total_frames = le32(d + 24);
        info.final_frame_blocks = le32(d + 28);
        uint64_t pos = b + 32;
        if (flags & 4) pos += 4;  // peak level
        // Flag 16 means a 32-bit entry count follows, and the table takes four bytes per entry.
        // Without it, the table is taken to hold one entry per frame.
        if (flags & 16) {
            uint8_t e[4];
            auto ek = read_at(e, sizeof e, pos);
            if (!ek) return std::move(ek).take_error();
            if (!*ek) return make_error("truncated Monkey's Audio header");
            seektable_length = static_cast<uint64_t>(le32(e)) * 4;
            pos += 4;
        } else {
            seektable_length = static_cast<uint64_t>(info.total_frames) * 4;
        }
        // Flag 1 selects 8 bits and flag 8 selects 24 bits, otherwise 16; if both are set, 8 wins.
        info.bits_per_sample = (flags & 1) ? 8 : (flags & 8) ? 24 : 16;
        // The frame size in blocks follows the version; below 3900 it also depends on the
        // compression level.
        if (info.version >= 3950)
            info.blocks_per_frame = 73728 * 4;
        else if (info.version >= 3900 || compression >= 4000)
            info.blocks_per_frame = 73728;
        else
            info.blocks_per_frame = 9216;
        seektable_offset = pos;
    }

    // These checks guard the arithmetic below: sample_rate is the divisor of the duration, and
    // blocks_per_frame bounds the final frame.
    if (info.sample_rate == 0) return make_error("invalid sample rate 0");
    if (info.channels < 1 || info.channels > 32) return make_error("invalid channel count " + std::to_string(info.channels));
    if (info.bits_per_sample != 8 && info.bits_per_sample != 16 && info.bits_per_sample != 24)
        return make_error("unsupported bits per sample " + std::to_string(info.bits_per_sample));
    if (info.blocks_per_frame == 0) return make_error("invalid blocks per frame 0");
    // The encoder's largest frame is 73728 × 4 blocks; anything far above is a damaged header.
    if (info.blocks_per_frame > (1u << 20))
        return make_error("invalid blocks per frame " + std::to_string(info.blocks_per_frame));
    // A file with no frames keeps total_samples and duration at 0 and skips the seek-table checks.
    if (info.total_frames > 0) {
        if (info.final_frame_blocks == 0 || info.final_frame_blocks > info.blocks_per_frame)
            return make_error("invalid final frame block count " + std::to_string(info.final_frame_blocks));
        // Dividing the length instead of multiplying total_frames by 4 keeps the comparison from
        // overflowing.
        if (seektable_length / 4 < info.total_frames)
            return make_error("seek table shorter than the frame count");
        // The offset is tested against size first, so the subtraction cannot wrap and offset +
        // length is never computed.
        if (seektable_offset > size || seektable_length > size - seektable_offset)
            return make_error("seek table lies outside the file");
        // For example, 10 frames of 73728 blocks with 1000 in the last give 9 * 73728 + 1000 =
        // 664552 samples per channel.
        info.total_samples = static_cast<uint64_t>(info.total_frames - 1) * info.blocks_per_frame + info.final_frame_blocks;
    }
    // The 128-bit product keeps total_samples * 1000 from overflowing. For example, 664552 samples
    // at 44100 Hz give 15069 ms, rounded down.
    info.duration_ms = static_cast<uint64_t>(static_cast<unsigned __int128>(info.total_samples) * 1000 / info.sample_rate);
    return info;
}

}  // namespace

// The decoder is reset before the container, the same order the members' own destruction follows.
ApeDecoder::~ApeDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    dec_.reset();
    media_.reset();
}

Result<std::unique_ptr<ApeDecoder>> open_ape_decoder(const fs::path& path) {
    quiet_library_logs();
    int fd = open_for_reading(path);
    if (fd < 0) return errno_error(errno, "Failed to open APE file: ");
    // The header is checked on its own descriptor first, so a file the parser refuses never
    // reaches the container. The descriptor is closed before the outcome is looked at, on success
    // and failure alike.
    auto info = read_ape_stream_info(fd);
    ::close(fd);
    if (!info) return make_error("Failed to initialize APE decoder: " + info.error());

    std::unique_ptr<ApeDecoder> d(new ApeDecoder());
    d->info_ = *info;
    if (info->total_frames == 0) return d;  // nothing to decode; the demuxer refuses such files

    auto fail = [](const std::string& why) { return make_error("Failed to initialize APE decoder: " + why); };
    auto media = open_media_file(path, MediaOpenTexts{"Failed to open APE file: ", "Failed to open APE file: ",
                                                      "Failed to initialize APE decoder: "});
    if (!media) return std::move(media).take_error();
    // The container must have detected the format as ape itself; a file whose header passed but
    // which the container reads as something else is refused.
    if (std::strcmp((*media)->format()->iformat->name, "ape") != 0) return fail("not a Monkey's Audio file");
    auto track = select_audio_track(**media);
    if (!track) return fail(track.error());
    auto dec = open_track_decoder(*track);
    if (!dec) return fail(dec.error());
    // Members are set only once every step has succeeded; on an earlier failure d is destroyed
    // with null frame_ and packet_.
    d->media_ = std::move(media).value();
    d->dec_ = std::move(dec).value();
    d->frame_ = av_frame_alloc();
    d->packet_ = av_packet_alloc();
    if (!d->frame_ || !d->packet_) return fail(av_error_text(AVERROR(ENOMEM)));
    // -1 makes the first read_frame seek, whatever frame it asks for.
    d->next_frame_ = -1;
    return d;
}

namespace {

// Calls put(u) for each sample of the frame in interleaved order, u being the sample as the
// RIFF/WAVE PCM value of `bits` width (its low bits/8 bytes, little-endian, are the bytes).
// The format is fixed per call so the loop holds no branch on it.
template <AVSampleFormat kPacked, class T, class Put>
void each_pcm_value(const AVFrame* f, bool planar, uint16_t bits, Put&& put) {
    // Planar formats keep one buffer per channel, indexed by i. Packed formats interleave, so
    // sample i of channel c sits at i * channels + c; for example, i = 3, c = 1 in stereo is index
    // 7.
    const int channels = f->ch_layout.nb_channels;
    const int n = f->nb_samples;
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < channels; ++c) {
            const T* plane = reinterpret_cast<const T*>(f->extended_data[planar ? c : 0]);
            const size_t idx = planar ? static_cast<size_t>(i) : static_cast<size_t>(i) * channels + c;
            int32_t v = plane[idx];
            if constexpr (kPacked == AV_SAMPLE_FMT_S32) {
                if (bits == 24) v >>= 8;  // 24-bit audio sits in the top bits
            }
            if constexpr (kPacked == AV_SAMPLE_FMT_U8) {
                // A U8 sample widened to 16 bits: 200 becomes 72 << 8 = 18432.
                if (bits != 8) v = (v - 128) << (bits - 8);
            } else {
                // Narrowing to 8 bits keeps the top byte and adds 128; for example, S16 -256 gives
                // -1 + 128 = 127.
                if (bits == 8) v = (v >> (kPacked == AV_SAMPLE_FMT_S16 ? 8 : 24)) + 128;
            }
            // Negative values become large unsigned numbers and writers keep only the low bytes,
            // so -2 at 16 bits is written FE FF.
            put(static_cast<uint32_t>(v));
        }
    }
}

// each_pcm_value for the frame's format; false for a format the decoder never gives.
template <class Put>
bool each_frame_value(const AVFrame* f, uint16_t bits, Put&& put) {
    // av_get_packed_sample_fmt maps planar formats to their packed form, so one case serves both
    // layouts; float and 64-bit formats fall to default.
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8: each_pcm_value<AV_SAMPLE_FMT_U8, uint8_t>(f, planar, bits, put); return true;
        case AV_SAMPLE_FMT_S16: each_pcm_value<AV_SAMPLE_FMT_S16, int16_t>(f, planar, bits, put); return true;
        case AV_SAMPLE_FMT_S32: each_pcm_value<AV_SAMPLE_FMT_S32, int32_t>(f, planar, bits, put); return true;
        default: return false;
    }
}

// Zero for a frame with no channels or no samples, which the appenders then skip.
size_t frame_values(const AVFrame* f) {
    const int channels = f->ch_layout.nb_channels;
    const int n = f->nb_samples;
    return channels > 0 && n > 0 ? static_cast<size_t>(n) * static_cast<size_t>(channels) : 0;
}

// Appends one decoded APE frame as RIFF/WAVE PCM bytes of `bits` width.
void append_pcm_bytes(const AVFrame* f, uint16_t bits, std::vector<uint8_t>& out) {
    const size_t count = frame_values(f);
    if (count == 0) return;
    // Room for every value is made first; for example, 1024 stereo frames at 24 bits take 6144
    // bytes, filled through o.
    const size_t width = bits / 8, at = out.size();
    out.resize(at + count * width);
    uint8_t* o = out.data() + at;
    const bool known = each_frame_value(f, bits, [&](uint32_t u) {
        // Low byte first, width bytes: u = 0x00123456 at 24 bits writes 56 34 12.
        for (size_t k = 0; k < width; ++k) *o++ = static_cast<uint8_t>((u >> (8 * k)) & 0xFF);
    });
    // Another format: silence.
    if (!known) std::fill(out.data() + at, out.data() + out.size(), static_cast<uint8_t>(bits == 8 ? 128 : 0));
}

// Appends the same frame as the floats pcm_bytes_to_f32 makes of those bytes, without the
// bytes: each value cut to its width and scaled as that function does.
void append_pcm_floats(const AVFrame* f, uint16_t bits, std::vector<float>& out) {
    const size_t count = frame_values(f);
    if (count == 0 || bits < 8) return;
    const size_t at = out.size();
    out.resize(at + count);
    float* o = out.data() + at;
    bool known = false;
    // The header only admits 8, 16 or 24 bits; 32 and the default give the same results the byte
    // conversion would.
    switch (bits) {
        case 8:
            known = each_frame_value(f, bits, [&](uint32_t u) {
                *o++ = (static_cast<float>(u & 0xFF) + -128.0f) * 0.0078125f;
            });
            break;
        case 16:
            known = each_frame_value(f, bits, [&](uint32_t u) {
                *o++ = static_cast<float>(static_cast<int16_t>(u & 0xFFFF)) * (1.0f / 32768.0f);
            });
            break;
        case 24:
            known = each_frame_value(f, bits, [&](uint32_t u) {
                *o++ = static_cast<float>(static_cast<int32_t>(u << 8) >> 8) * (1.0f / 8388608.0f);
            });
            break;
        case 32:
            known = each_frame_value(f, bits, [&](uint32_t u) {
                *o++ = static_cast<float>(static_cast<int32_t>(u)) * (1.0f / 2147483648.0f);
            });
            break;
        default:
            break;  // other widths: zeros, as pcm_bytes_to_f32 gives
    }
    if (!known) {
        // Silence as the bytes would carry it (128 for 8-bit), converted the same way.
        const float zero = bits == 8 ? (128.0f + -128.0f) * 0.0078125f : 0.0f;
        std::fill(out.data() + at, out.data() + out.size(), zero);
    }
}

}  // namespace

// The seek is skipped when the demuxer already sits at index, so reading frames in order costs no
// seeking. Otherwise it seeks to that frame's index entry with AVSEEK_FLAG_ANY and flushes the
// decoder, so no state from the previous position carries over.
template <class Take>
Status ApeDecoder::read_frame(uint32_t index, Take&& take) {
    // With total_frames 0 every index fails the first test; media_ is null only in that case.
    if (index >= info_.total_frames || !media_) return make_error("frame " + std::to_string(index) + " is beyond the end");
    AVFormatContext* fmt = media_->format();
    AVCodecContext* ctx = dec_->codec();
    AVStream* st = fmt->streams[0];
    if (next_frame_ != static_cast<int64_t>(index)) {
        const AVIndexEntry* e = avformat_index_get_entry(st, static_cast<int>(index));
        if (!e) return make_error("frame " + std::to_string(index) + " is not in the seek table");
        int r = av_seek_frame(fmt, 0, e->timestamp, AVSEEK_FLAG_ANY);
        if (r < 0) {
            next_frame_ = -1;
            return make_error(av_error_text(r));
        }
        avcodec_flush_buffers(ctx);
    }
    // Cleared before reading, so any failure below leaves the position unknown and the next call
    // seeks again.
    next_frame_ = -1;
    int r;
    // Packets of other streams are dropped until a packet of stream 0 or an error arrives.
    do {
        r = av_read_frame(fmt, packet_);
        if (r >= 0 && packet_->stream_index != 0) av_packet_unref(packet_);
        else break;
    } while (true);
    if (r < 0) return make_error(av_error_text(r));
    r = avcodec_send_packet(ctx, packet_);
    // The packet is released right after sending, so packet_ holds nothing between calls.
    av_packet_unref(packet_);
    if (r < 0) {
        // A failed send or receive flushes the decoder, so leftover input is not mixed into the
        // next frame decoded.
        avcodec_flush_buffers(ctx);
        return make_error(av_error_text(r));
    }
    // One packet can yield several frames; EAGAIN means the decoder needs more input, which ends
    // this frame.
    for (;;) {
        r = avcodec_receive_frame(ctx, frame_);
        if (r == AVERROR(EAGAIN)) break;
        if (r < 0) {
            avcodec_flush_buffers(ctx);
            return make_error(av_error_text(r));
        }
        take(frame_);
        av_frame_unref(frame_);
    }
    // Only a complete read records the following frame as the next one.
    next_frame_ = static_cast<int64_t>(index) + 1;
    return {};
}

Result<std::vector<uint8_t>> ApeDecoder::decode_frame(uint32_t index) {
    std::vector<uint8_t> out;
    // out grows across every AVFrame the packet yields.
    auto s = read_frame(index, [&](const AVFrame* f) { append_pcm_bytes(f, info_.bits_per_sample, out); });
    if (!s) return std::move(s).take_error();
    return out;
}

Status ApeDecoder::decode_frame_samples(uint32_t index, std::vector<float>& out) {
    // Cleared first because the floats are appended; clear keeps the capacity, so the memory is
    // reused.
    out.clear();
    return read_frame(index, [&](const AVFrame* f) { append_pcm_floats(f, info_.bits_per_sample, out); });
}

}  // namespace kl
