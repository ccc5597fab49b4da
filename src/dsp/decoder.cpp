/*
 * Opens audio files through the FFmpeg libraries and decodes them into blocks of interleaved float
 * samples. A file descriptor is wrapped in a FlacHeaderReader, whose reads overlay repaired FLAC
 * block sizes when the header states impossible ones. libavformat reads through that reader via
 * custom I/O callbacks and accepts only whitelisted containers; the first audio stream is then
 * decoded with libavcodec and converted by libswresample into the sink's blocks. APE files take
 * their own path: the header is parsed here, frames are decoded one index at a time into PCM
 * bytes, and those bytes are turned back into floats.
 */
#include "dsp/decoder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <glib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "lib/utf8.h"

namespace kl {

namespace {

// The library prints nothing: every failure reaches the caller as an error string.
void quiet_library_logs() {
    // call_once sets the global log level a single time, even when several workers open files at
    // once.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Reads until `len` bytes are in or the file ends, at `offset` or (when negative) at the
// file position; a read interrupted by the system is retried.
ssize_t read_up_to(int fd, uint8_t* buf, size_t len, int64_t offset = -1) {
    size_t got = 0;
    while (got < len) {
        // pread reads at an explicit offset and leaves the file position alone; read advances it.
        ssize_t n = offset < 0 ? ::read(fd, buf + got, len - got)
                               : ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
        // A short file ends the loop with fewer bytes than asked, and callers compare the count
        // with len.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// be16 serves FLAC's big-endian fields; le16 and le32 serve the little-endian APE header.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Opens a file for reading without ever blocking on a FIFO or a device.
int open_for_reading(const fs::path& path) {
    // O_NONBLOCK keeps the open itself from waiting, for example on a FIFO with no writer;
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    int fl = fcntl(fd, F_GETFL);
    // Blocking is restored so that later reads wait for data instead of failing with EAGAIN.
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::optional<std::string> path_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    // There is no extension for ".", "..", a name without a dot, or a name whose only dot leads
    // it, such as ".profile".
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    // An extension that is not valid UTF-8 counts as none, so the GLib lower-casing in is_ape_path
    // only ever gets valid text.
    if (!is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

std::string utf8_lower_text(std::string_view s) {
    // GLib returns a new allocation, which is copied and then freed with g_free.
    gchar* u = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    std::string out(u);
    g_free(u);
    return out;
}

std::string utf8_upper_text(std::string_view s) {
    gchar* u = g_utf8_strup(s.data(), static_cast<gssize>(s.size()));
    std::string out(u);
    g_free(u);
    return out;
}

namespace {

// ---- reading through the repair reader from the demuxer

int avio_read_cb(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<FlacHeaderReader*>(opaque);
    auto n = flac_header_reader_read(*r, buf, static_cast<size_t>(size));
    // Reader errors become EIO and a zero-byte read becomes AVERROR_EOF, the codes the demuxer
    // expects from a read callback.
    if (!n) return AVERROR(EIO);
    if (*n == 0) return AVERROR_EOF;
    return static_cast<int>(*n);
}

int64_t avio_seek_cb(void* opaque, int64_t offset, int whence) {
    auto* r = static_cast<FlacHeaderReader*>(opaque);
    // AVSEEK_FORCE is only a hint and is dropped before the origin is chosen.
    whence &= ~AVSEEK_FORCE;
    // AVSEEK_SIZE asks for the file's length rather than a move; -1 tells the library the length
    // is unknown.
    if (whence == AVSEEK_SIZE) {
        auto len = flac_header_reader_byte_len(*r);
        return len ? static_cast<int64_t>(*len) : -1;
    }
    SeekOrigin from;
    switch (whence) {
        case SEEK_SET: from = SeekOrigin::Start; break;
        case SEEK_CUR: from = SeekOrigin::Current; break;
        case SEEK_END: from = SeekOrigin::End; break;
        default: return AVERROR(EINVAL);
    }
    auto pos = flac_header_reader_seek(*r, from, offset);
    if (!pos) return AVERROR(EIO);
    return static_cast<int64_t>(*pos);
}

// A crafted file must not make a demuxer open anything beside the file itself.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    // Installed as io_open, so any demuxer request to open a referenced file fails with EPERM.
    return AVERROR(EPERM);
}

// The containers of the formats the application knows (mp3, flac, wav, ape, m4a/mp4 with
// AAC or ALAC, raw ADTS aac, ogg, wma) and the other containers of those codecs.
constexpr const char* kFormatWhitelist = "mp3,flac,wav,ape,mov,aac,ogg,asf,matroska,caf";

bool on_whitelist(const AVInputFormat* f) {
    // A null format never matches; otherwise the format's name is matched against the
    // comma-separated list.
    return f && av_match_list(f->name, kFormatWhitelist, ',') > 0;
}

bool is_system_read_error(int err) {
    // AVERROR(errno) codes are small negative numbers; the library's own codes are tags.
    return err == AVERROR_EOF || (err < 0 && err > -4096);
}

struct PacketGuard {
    // Allocation can fail and leave the pointer null, which run_packet_loop checks before use.
    AVPacket* p = av_packet_alloc();
    ~PacketGuard() { av_packet_free(&p); }
};
struct FrameGuard {
    AVFrame* f = av_frame_alloc();
    ~FrameGuard() { av_frame_free(&f); }
};

}  // namespace

// ======================================================================================
// FLAC header repair reader

FlacHeaderReader::~FlacHeaderReader() {
    // The reader owns its descriptor and closes it here unless a move took it.
    if (fd >= 0) ::close(fd);
}

FlacHeaderReader::FlacHeaderReader(FlacHeaderReader&& o) noexcept { *this = std::move(o); }

FlacHeaderReader& FlacHeaderReader::operator=(FlacHeaderReader&& o) noexcept {
    if (this != &o) {
        if (fd >= 0) ::close(fd);
        fd = o.fd;
        // The source gives up the descriptor, so only this reader closes it.
        o.fd = -1;
        min_patch_offset = o.min_patch_offset;
        max_patch_offset = o.max_patch_offset;
        position = o.position;
        std::memcpy(min_bytes, o.min_bytes, 2);
        std::memcpy(max_bytes, o.max_bytes, 2);
        patch_active = o.patch_active;
    }
    return *this;
}

std::optional<FlacBlockSizes> flac_block_size_repair(uint16_t min, uint16_t max) {
    // When both sizes are at or above kFlacHeaderPatchMin, nothing needs repair and the header is
    // read untouched.
    if (min >= kFlacHeaderPatchMin && max >= kFlacHeaderPatchMin) return std::nullopt;
    // The decoder rejects every frame longer than the stated maximum, and a header this
    // broken says nothing reliable about the real block sizes: allow the largest one.
    FlacBlockSizes r;
    // Example: a stated minimum below kFlacHeaderPatchMin is raised to it, and the maximum becomes
    // kFlacLargestBlockSize whether or not it was broken too.
    r.min = min < kFlacHeaderPatchMin ? static_cast<uint16_t>(kFlacHeaderPatchMin) : min;
    r.max = kFlacLargestBlockSize;
    return r;
}

Result<FlacHeaderReader> open_flac_header_reader(int fd) {
    // The reader takes over the descriptor: every failure below closes it, so the caller must not.
    auto fail = [fd](int e) {
        ::close(fd);
        return errno_error(e);
    };
    // The current position is restored after the header peek, so reading continues where the
    // descriptor stood.
    off_t orig = ::lseek(fd, 0, SEEK_CUR);
    if (orig < 0) return fail(errno);
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(errno);

    uint8_t head[10];
    ssize_t n = read_up_to(fd, head, sizeof head);
    if (n < 0) {
        // errno is saved before the restoring lseek, which could overwrite it.
        int e = errno;
        (void)::lseek(fd, orig, SEEK_SET);
        return fail(e);
    }
    uint64_t b = 0;
    // An ID3v2 tag's size is four bytes of seven bits each, counted after its ten-byte header:
    // bytes 00 00 02 01 give 2 × 128 + 1 = 257, so the FLAC stream starts at 267.
    if (n == 10 && std::memcmp(head, "ID3", 3) == 0) {
        uint64_t s = (static_cast<uint64_t>(head[6] & 0x7F) << 21) | (static_cast<uint64_t>(head[7] & 0x7F) << 14) |
                     (static_cast<uint64_t>(head[8] & 0x7F) << 7) | static_cast<uint64_t>(head[9] & 0x7F);
        b = s + 10;
    }
    if (::lseek(fd, static_cast<off_t>(b), SEEK_SET) < 0) return fail(errno);
    uint8_t fl[12];
    ssize_t m = read_up_to(fd, fl, sizeof fl);
    if (m < 0) {
        int e = errno;
        (void)::lseek(fd, orig, SEEK_SET);
        return fail(e);
    }
    if (::lseek(fd, orig, SEEK_SET) < 0) return fail(errno);

    FlacHeaderReader r;
    r.fd = fd;
    // The block sizes sit 8 to 11 bytes after the stream's start: four bytes of fLaC marker and
    // four of the first metadata block's header, then the two-byte minimum and the two-byte
    // maximum.
    r.min_patch_offset = b + 8;
    r.max_patch_offset = b + 10;
    r.position = static_cast<uint64_t>(orig);
    // Patching is switched on only for a stream that opens with fLaC and whose stated sizes need
    // repair.
    if (m == 12 && std::memcmp(fl, "fLaC", 4) == 0) {
        if (auto fix = flac_block_size_repair(be16(fl + 8), be16(fl + 10))) {
            // The repaired sizes are stored big-endian, as the file holds them.
            r.min_bytes[0] = static_cast<uint8_t>(fix->min >> 8);
            r.min_bytes[1] = static_cast<uint8_t>(fix->min & 0xFF);
            r.max_bytes[0] = static_cast<uint8_t>(fix->max >> 8);
            r.max_bytes[1] = static_cast<uint8_t>(fix->max & 0xFF);
            r.patch_active = true;
        }
    }
    return r;
}

Result<size_t> flac_header_reader_read(FlacHeaderReader& r, void* buf, size_t len) {
    const uint64_t old = r.position;
    ssize_t n;
    do {
        n = ::read(r.fd, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno_error(errno);
    // position follows the descriptor by the bytes actually read, and seeks set it from lseek, so
    // the patch offsets can be compared with it.
    r.position = old + static_cast<uint64_t>(n);
    if (n > 0 && r.patch_active) {
        auto* out = static_cast<uint8_t*>(buf);
        const uint64_t end = old + static_cast<uint64_t>(n);
        auto patch = [&](uint64_t at, const uint8_t* bytes) {
            // Only the part of each two-byte field that falls inside this read is overwritten.
            // Example: a two-byte read at 9 puts min_bytes[1] in out[0] and max_bytes[0] in
            // out[1].
            for (uint64_t k = std::max(old, at); k < std::min(at + 2, end); ++k) out[k - old] = bytes[k - at];
        };
        patch(r.min_patch_offset, r.min_bytes);
        patch(r.max_patch_offset, r.max_bytes);
    }
    return static_cast<size_t>(n);
}

Result<uint64_t> flac_header_reader_seek(FlacHeaderReader& r, SeekOrigin from, int64_t offset) {
    // Any origin other than Start or End is taken as Current.
    int whence = from == SeekOrigin::Start ? SEEK_SET : from == SeekOrigin::End ? SEEK_END : SEEK_CUR;
    off_t p = ::lseek(r.fd, static_cast<off_t>(offset), whence);
    if (p < 0) return errno_error(errno);
    r.position = static_cast<uint64_t>(p);
    return r.position;
}

bool flac_header_reader_is_seekable(const FlacHeaderReader& r) {
    struct stat st;
    // Only regular files count as seekable; pipes and devices get no seek callback.
    return ::fstat(r.fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<uint64_t> flac_header_reader_byte_len(const FlacHeaderReader& r) {
    struct stat st;
    if (::fstat(r.fd, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// ======================================================================================
// Containers

MediaFile::~MediaFile() {
    // The container is closed before the I/O context it reads through; the buffer is freed through
    // io_, because the library may replace the buffer it was first given.
    if (fmt_) avformat_close_input(&fmt_);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    // A code the library cannot describe still gets a text: its number.
    if (av_strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return buf;
}

// Probing uses the kProbeTexts wording for its errors.
Result<std::unique_ptr<MediaFile>> probe_media_file(const fs::path& path) { return open_media_file(path, kProbeTexts); }

Result<std::unique_ptr<MediaFile>> open_media_file(const fs::path& path, const MediaOpenTexts& texts) {
    quiet_library_logs();
    auto err = [](std::string_view context, const std::string& cause) {
        return make_error(std::string(context) + cause);
    };
    int fd = open_for_reading(path);
    if (fd < 0) return errno_error(errno, texts.open);
    auto reader = open_flac_header_reader(fd);
    if (!reader) return err(texts.reader, reader.error());

    // Kept on the heap because the I/O context holds the address of reader_ as its opaque pointer,
    // so the MediaFile must not move.
    std::unique_ptr<MediaFile> media(new MediaFile());
    media->reader_ = std::move(reader).value();

    constexpr int kBufferSize = 65536;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    // The reader is already inside media, so its descriptor closes with it on this and every later
    // early return.
    if (!buffer) return err(texts.probe, av_error_text(AVERROR(ENOMEM)));
    const bool seekable = flac_header_reader_is_seekable(media->reader_);
    media->io_ = avio_alloc_context(buffer, kBufferSize, 0, &media->reader_, avio_read_cb, nullptr,
                                    seekable ? avio_seek_cb : nullptr);
    if (!media->io_) {
        // io_ is still null here, so the destructor would not free the buffer.
        av_free(buffer);
        return err(texts.probe, av_error_text(AVERROR(ENOMEM)));
    }
    // Tells the demuxer whether it may seek at all, in line with whether the seek callback was
    // given.
    media->io_->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;

    // The extension is a hint only: the content decides, and the hint breaks ties.
    const std::string hint = path_extension(path) ? path.filename().native() : std::string();
    const AVInputFormat* ifmt = nullptr;
    // Reads the head of the stream through the reader and picks a format; the score is the
    // library's confidence in that pick.
    int score = av_probe_input_buffer2(media->io_, &ifmt, hint.c_str(), nullptr, 0, 0);
    if (score < 0) return err(texts.probe, av_error_text(score));
    // A score this low means that only the name matched, not the content.
    if (!ifmt || score <= 1) return err(texts.probe, "no supported audio format recognised in the file");
    // Content may name a known container that the application does not handle; such files are
    // refused here instead of being demuxed.
    if (!on_whitelist(ifmt)) return err(texts.probe, std::string("the container format ") + ifmt->name + " is not supported");

    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) return err(texts.probe, av_error_text(AVERROR(ENOMEM)));
    fmt->pb = media->io_;
    // AVFMT_FLAG_CUSTOM_IO leaves io_ in this object's hands, so closing the input does not free
    // it.
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->io_open = refuse_nested_open;
    AVDictionary* opts = nullptr;
    // The whitelists keep a demuxer from switching to other formats, or to any protocol other than
    // file.
    av_dict_set(&opts, "format_whitelist", kFormatWhitelist, 0);
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    // The probed format is passed in, so the library does not probe a second time.
    int r = avformat_open_input(&fmt, hint.c_str(), ifmt, &opts);
    av_dict_free(&opts);
    if (r < 0) return err(texts.probe, av_error_text(r));  // fmt is freed by the library on failure
    media->fmt_ = fmt;
    // Fills in codec parameters that only the first packets tell (a failure leaves them
    // unknown, which the callers report).
    (void)avformat_find_stream_info(fmt, nullptr);
    return media;
}

Result<AudioTrack> select_audio_track(const MediaFile& media, std::string_view none_text) {
    AVFormatContext* fmt = media.format();
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream* st = fmt->streams[i];
        const AVCodecParameters* par = st->codecpar;
        // The first audio stream with a known codec is taken; any later ones are ignored.
        if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id == AV_CODEC_ID_NONE) continue;
        AudioTrack t;
        t.stream_index = static_cast<int>(i);
        t.stream = st;
        t.sample_rate = par->sample_rate > 0 ? static_cast<uint32_t>(par->sample_rate) : 0;
        // Clamped to the 16-bit field; an unknown count stays 0, and decode_file_blocks rejects
        // it.
        t.channels = par->ch_layout.nb_channels > 0 ? static_cast<uint16_t>(std::min(par->ch_layout.nb_channels, 65535)) : 0;
        if (t.sample_rate > 0) {
            const AVRational per_frame{1, static_cast<int>(t.sample_rate)};
            // The stream duration is converted to sample frames. Example: 90000 ticks at time base
            // 1/90000 are one second, which is 44100 frames at 44100 Hz. Otherwise the container
            // duration in AV_TIME_BASE units is used, and with neither the length stays unknown.
            if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0)
                t.frames = static_cast<uint64_t>(av_rescale_q(st->duration, st->time_base, per_frame));
            else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
                t.frames = static_cast<uint64_t>(av_rescale_q(fmt->duration, AV_TIME_BASE_Q, per_frame));
        }
        return t;
    }
    // none_text is the whole error when the file has no usable audio stream.
    return make_error(std::string(none_text));
}

// ======================================================================================
// Track decoding

TrackDecoder::~TrackDecoder() {
    if (ctx_) avcodec_free_context(&ctx_);
    // Either may be null when opening stopped early.
    if (swr_) swr_free(&swr_);
}

// Prefixes the library's text for errors from open_track_decoder, as decode_file_blocks reports
// them.
std::string format_decoder_error(std::string_view library_text) {
    return "Failed to create decoder: " + std::string(library_text);
}

Result<std::unique_ptr<TrackDecoder>> open_track_decoder(const AudioTrack& track) {
    const AVCodecParameters* par = track.stream->codecpar;
    // A codec id with no decoder built into the library fails here.
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return make_error(av_error_text(AVERROR_DECODER_NOT_FOUND));
    std::unique_ptr<TrackDecoder> d(new TrackDecoder());
    d->ctx_ = avcodec_alloc_context3(codec);
    if (!d->ctx_) return make_error(av_error_text(AVERROR(ENOMEM)));
    int r = avcodec_parameters_to_context(d->ctx_, par);
    if (r < 0) return make_error(av_error_text(r));
    // Packet timestamps are in the stream's time base, which the decoder needs in order to report
    // frame timestamps.
    d->ctx_->pkt_timebase = track.stream->time_base;
    d->ctx_->thread_count = 1;  // scan workers already decode several files at once
    r = avcodec_open2(d->ctx_, codec, nullptr);
    if (r < 0) return make_error(av_error_text(r));
    return d;
}

Result<std::span<const float>> TrackDecoder::convert(const AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    const int n = frame->nb_samples;
    if (channels <= 0 || n <= 0) return std::span<const float>();
    // The order goes in the top byte and, for native order, the channel mask below it, so a change
    // of layout with the same channel count also rebuilds the resampler.
    const uint64_t layout_key = (static_cast<uint64_t>(frame->ch_layout.order) << 56) ^
                                (frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0);
    // A frame without a rate gets 44100 Hz on both sides, so only the sample format and the
    // interleaving change.
    const int rate = frame->sample_rate > 0 ? frame->sample_rate : 44100;
    // The resampler is reused while format, rate, channels and layout stay the same, and rebuilt
    // on any change.
    if (!swr_ || swr_format_ != frame->format || swr_rate_ != rate || swr_channels_ != channels ||
        swr_layout_key_ != layout_key) {
        if (swr_) swr_free(&swr_);
        AVChannelLayout layout;
        // A layout that cannot be copied or fails the check is replaced by the default layout for
        // the channel count.
        if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0 || av_channel_layout_check(&layout) == 0) {
            av_channel_layout_uninit(&layout);
            av_channel_layout_default(&layout, channels);
        }
        // Input and output share layout and rate, so the conversion only turns the frame's sample
        // format into interleaved 32-bit float.
        int r = swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_FLT, rate, &layout,
                                    static_cast<AVSampleFormat>(frame->format), rate, 0, nullptr);
        av_channel_layout_uninit(&layout);
        if (r < 0) return make_error(av_error_text(r));
        r = swr_init(swr_);
        if (r < 0) {
            swr_free(&swr_);
            return make_error(av_error_text(r));
        }
        // The key is stored only after a successful init, so a failed build is tried again on the
        // next frame.
        swr_format_ = frame->format;
        swr_rate_ = rate;
        swr_channels_ = channels;
        swr_layout_key_ = layout_key;
    }
    // buf_ is reused between frames, so the returned span is valid only until the next convert
    // call.
    buf_.resize(static_cast<size_t>(n) * static_cast<size_t>(channels));
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(buf_.data())};
    int got = swr_convert(swr_, out, n, const_cast<const uint8_t**>(frame->extended_data), n);
    if (got < 0) return make_error(av_error_text(got));
    // got counts samples per channel, so the span holds got × channels floats.
    return std::span<const float>(buf_.data(), static_cast<size_t>(got) * static_cast<size_t>(channels));
}

Status run_packet_loop(MediaFile& media, const AudioTrack& track, TrackDecoder& dec, PacketPolicy policy,
                       const std::function<bool()>& collected_any, const BlockSink& sink) {
    // Under Analysis a read error ends the loop quietly once any audio was collected; under the
    // other policy only system read errors end it quietly.
    const bool analysis = policy == PacketPolicy::Analysis;
    const char* decode_context = analysis ? "Critical decode error: " : "Could not decode audio: ";
    AVCodecContext* ctx = dec.codec();
    PacketGuard pkt;
    FrameGuard frame;
    // Allocation failure is reported in the policy's wording.
    if (!pkt.p || !frame.f) return make_error(std::string(decode_context) + av_error_text(AVERROR(ENOMEM)));
    bool stopped = false;

    // Takes every frame the decoder has ready. A damaged packet ends this round quietly.
    auto receive = [&]() -> Status {
        for (;;) {
            int r = avcodec_receive_frame(ctx, frame.f);
            // EAGAIN means the decoder wants more input, EOF means it is drained, and INVALIDDATA
            // marks a damaged packet that is passed over.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF || r == AVERROR_INVALIDDATA) return {};
            if (r < 0) return make_error(decode_context + av_error_text(r));
            auto samples = dec.convert(frame.f);
            if (!samples) {
                // The frame is released before the error leaves.
                av_frame_unref(frame.f);
                return make_error(decode_context + samples.error());
            }
            // An unknown timestamp is passed as the lowest int64_t value.
            DecodedBlock block{*samples, static_cast<uint16_t>(std::max(frame.f->ch_layout.nb_channels, 0)),
                               static_cast<uint32_t>(std::max(frame.f->sample_rate, 0)),
                               frame.f->best_effort_timestamp != AV_NOPTS_VALUE ? frame.f->best_effort_timestamp
                                                                               : std::numeric_limits<int64_t>::min()};
            // Empty blocks are not shown to the sink; a false from the sink stops the whole loop
            // through stopped.
            bool go_on = block.samples.empty() || sink(block);
            av_frame_unref(frame.f);
            if (!go_on) {
                stopped = true;
                return {};
            }
        }
    };

    for (;;) {
        int r = av_read_frame(media.format(), pkt.p);
        if (r < 0) {
            if (r == AVERROR_EOF) break;
            if (analysis) {
                // Analysis fails only when nothing has been collected yet; with audio in hand, the
                // rest of the file is left out.
                if (!collected_any()) return make_error("Error reading packet: " + av_error_text(r));
                break;
            }
            if (is_system_read_error(r)) break;
            return make_error("Could not read audio packet: " + av_error_text(r));
        }
        // Packets of other streams are freed and skipped.
        if (pkt.p->stream_index != track.stream_index) {
            av_packet_unref(pkt.p);
            continue;
        }
        int s = avcodec_send_packet(ctx, pkt.p);
        if (s == AVERROR(EAGAIN)) {  // output pending: take it, then hand the packet again
            if (auto st = receive(); !st) return st;
            if (stopped) return {};
            // A second EAGAIN is passed over below, and that packet is not sent again.
            s = avcodec_send_packet(ctx, pkt.p);
        }
        av_packet_unref(pkt.p);
        // INVALIDDATA from the decoder skips a damaged packet instead of failing the file.
        if (s < 0 && s != AVERROR_INVALIDDATA && s != AVERROR(EAGAIN)) return make_error(decode_context + av_error_text(s));
        if (auto st = receive(); !st) return st;
        if (stopped) return {};
    }
    // Drain: frames the decoder still holds belong to the end of the stream.
    if (avcodec_send_packet(ctx, nullptr) >= 0) {
        if (auto st = receive(); !st) return st;
    }
    return {};
}

// ======================================================================================
// Monkey's Audio

bool is_ape_path(const fs::path& path) {
    auto ext = path_extension(path);
    // The check is case-insensitive: Song.APE lower-cases to ape.
    return ext && utf8_lower_text(*ext) == "ape";
}

Result<ApeStreamInfo> read_ape_stream_info(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno_error(errno);
    // The parser reads at fixed offsets and checks them against the file size, so only regular
    // files are accepted.
    if (!S_ISREG(st.st_mode)) return make_error(ErrorKind::BadInput, "not a regular file");
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    auto read_at = [&](uint8_t* buf, size_t len, uint64_t off) -> Result<bool> {
        ssize_t n = read_up_to(fd, buf, len, static_cast<int64_t>(off));
        if (n < 0) return errno_error(errno);
        // true only when all len bytes were there; a short read is not an error, just a false.
        return static_cast<size_t>(n) == len;
    };

    // Leading ID3v2 tags (a footer adds 10 bytes), as the demuxer skips them.
    uint64_t b = 0;
    // At most 16 tags are skipped; the loop stops at the first position that does not hold a
    // well-formed ID3 header.
    for (int i = 0; i < 16; ++i) {
        uint8_t h[10];
        auto ok = read_at(h, sizeof h, b);
        if (!ok) return std::move(ok).take_error();
        // A version byte of 0xFF, or a size byte with its top bit set, means the bytes are not a
        // valid ID3 header.
        if (!*ok || std::memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF ||
            ((h[6] | h[7] | h[8] | h[9]) & 0x80))
            break;
        uint64_t len = (static_cast<uint64_t>(h[6]) << 21) | (static_cast<uint64_t>(h[7]) << 14) |
                       (static_cast<uint64_t>(h[8]) << 7) | h[9];
        // Example: size bytes 00 00 01 00 give 128, so the next tag or the APE stream starts 138
        // bytes further on, or 148 with the footer flag 0x10.
        b += len + 10 + ((h[5] & 0x10) ? 10 : 0);
    }

    uint8_t d[52];
    auto ok = read_at(d, sizeof d, b);
    if (!ok) return std::move(ok).take_error();
    // size ≥ b + 32 backs the first 32 bytes, which is all the older header layout reads; the
    // newer layout also needs the read of all 52 bytes to be whole.
    if (size < b + 32 || std::memcmp(d, "MAC ", 4) != 0) return make_error("not a Monkey's Audio file");

    ApeStreamInfo info;
    info.version = le16(d + 4);
    if (info.version < 3800 || info.version > 3990)
        return make_error("unsupported Monkey's Audio version " + std::to_string(info.version));

    uint64_t seektable_offset = 0;
    uint64_t seektable_length = 0;
    uint16_t flags = 0;
    // From 3980 on, a descriptor gives the lengths of itself, the header and the seek table, and
    // the header follows the descriptor.
    if (info.version >= 3980) {
        if (!*ok) return make_error("truncated Monkey's Audio header");
        const uint32_t desc_len = le32(d + 8);
        const uint32_t header_len = le32(d + 12);
        seektable_length = le32(d + 16);
        // Lengths below the sizes read here would put the header or the seek table inside the
        // descriptor.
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
        // The seek table follows the descriptor and the header.
        seektable_offset = b + desc_len + header_len;
    } else {
        const uint16_t compression = le16(d + 6);
        flags = le16(d + 8);
        info.channels = le16(d + 10);
        info.sample_rate = le32(d + 12);
        info.total_frames = le32(d + 24);
        info.final_frame_blocks = le32(d + 28);
        uint64_t pos = b + 32;
        // Optional fields shift the seek table: four bytes of peak level with flag 4, and with
        // flag 16 a four-byte count of seek entries, each entry four bytes.
        if (flags & 4) pos += 4;  // peak level
        if (flags & 16) {
            uint8_t e[4];
            auto ek = read_at(e, sizeof e, pos);
            if (!ek) return std::move(ek).take_error();
            if (!*ek) return make_error("truncated Monkey's Audio header");
            seektable_length = static_cast<uint64_t>(le32(e)) * 4;
            pos += 4;
        } else {
            // Without the count, one four-byte seek entry per frame is assumed.
            seektable_length = static_cast<uint64_t>(info.total_frames) * 4;
        }
        // Flag 1 means 8-bit samples and flag 8 means 24-bit; otherwise they are 16-bit.
        info.bits_per_sample = (flags & 1) ? 8 : (flags & 8) ? 24 : 16;
        // Older files do not store blocks per frame; it follows from the version and, before 3900,
        // from the compression level.
        if (info.version >= 3950)
            info.blocks_per_frame = 73728 * 4;
        else if (info.version >= 3900 || compression >= 4000)
            info.blocks_per_frame = 73728;
        else
            info.blocks_per_frame = 9216;
        seektable_offset = pos;
    }

    if (info.sample_rate == 0) return make_error("invalid sample rate 0");
    if (info.channels < 1 || info.channels > 32) return make_error("invalid channel count " + std::to_string(info.channels));
    if (info.bits_per_sample != 8 && info.bits_per_sample != 16 && info.bits_per_sample != 24)
        return make_error("unsupported bits per sample " + std::to_string(info.bits_per_sample));
    if (info.blocks_per_frame == 0) return make_error("invalid blocks per frame 0");
    // The encoder's largest frame is 73728 × 4 blocks; anything far above is a damaged header.
    if (info.blocks_per_frame > (1u << 20))
        return make_error("invalid blocks per frame " + std::to_string(info.blocks_per_frame));
    if (info.total_frames > 0) {
        // The last frame must hold at least one block and no more than a full frame.
        if (info.final_frame_blocks == 0 || info.final_frame_blocks > info.blocks_per_frame)
            return make_error("invalid final frame block count " + std::to_string(info.final_frame_blocks));
        if (seektable_length / 4 < info.total_frames)
            return make_error("seek table shorter than the frame count");
        // Written as two comparisons so that offset + length cannot overflow.
        if (seektable_offset > size || seektable_length > size - seektable_offset)
            return make_error("seek table lies outside the file");
        // Example: 3 frames of 73728 blocks with 1000 in the last give 2 × 73728 + 1000 = 148456
        // samples.
        info.total_samples = static_cast<uint64_t>(info.total_frames - 1) * info.blocks_per_frame + info.final_frame_blocks;
    }
    // The product is taken in 128 bits so that large sample counts cannot overflow before the
    // division. Example: 148456 samples at 44100 Hz give 3366 ms.
    info.duration_ms = static_cast<uint64_t>(static_cast<unsigned __int128>(info.total_samples) * 1000 / info.sample_rate);
    return info;
}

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
    // The header is parsed on a descriptor of its own, which is closed before the demuxer opens
    // the file again.
    auto info = read_ape_stream_info(fd);
    ::close(fd);
    if (!info) return make_error("Failed to initialize APE decoder: " + info.error());

    std::unique_ptr<ApeDecoder> d(new ApeDecoder());
    d->info_ = *info;
    // Such a decoder has no media, so decode_frame refuses every index.
    if (info->total_frames == 0) return d;  // nothing to decode; the demuxer refuses such files

    auto fail = [](const std::string& why) { return make_error("Failed to initialize APE decoder: " + why); };
    auto media = open_media_file(path, MediaOpenTexts{"Failed to open APE file: ", "Failed to open APE file: ",
                                                      "Failed to initialize APE decoder: "});
    if (!media) return std::move(media).take_error();
    // The content must probe as APE, even though the extension already said so.
    if (std::strcmp((*media)->format()->iformat->name, "ape") != 0) return fail("not a Monkey's Audio file");
    auto track = select_audio_track(**media);
    if (!track) return fail(track.error());
    auto dec = open_track_decoder(*track);
    if (!dec) return fail(dec.error());
    d->media_ = std::move(media).value();
    d->dec_ = std::move(dec).value();
    d->frame_ = av_frame_alloc();
    d->packet_ = av_packet_alloc();
    if (!d->frame_ || !d->packet_) return fail(av_error_text(AVERROR(ENOMEM)));
    // -1 matches no index, so the first decode_frame call seeks.
    d->next_frame_ = -1;
    return d;
}

namespace {

// Appends one decoded APE frame as RIFF/WAVE PCM bytes of `bits` width.
void append_pcm_bytes(const AVFrame* f, uint16_t bits, std::vector<uint8_t>& out) {
    const int channels = f->ch_layout.nb_channels;
    const int n = f->nb_samples;
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
    // Bytes per output sample: 1, 2 or 3 for the header's widths.
    const size_t width = bits / 8;
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Planar formats keep one plane per channel, indexed by sample; packed ones interleave
            // the channels in plane 0.
            const uint8_t* plane = f->extended_data[planar ? c : 0];
            const size_t idx = planar ? static_cast<size_t>(i) : static_cast<size_t>(i) * channels + c;
            int32_t v = 0;
            switch (packed) {
                case AV_SAMPLE_FMT_U8: v = plane[idx]; break;
                case AV_SAMPLE_FMT_S16: v = reinterpret_cast<const int16_t*>(plane)[idx]; break;
                case AV_SAMPLE_FMT_S32: v = reinterpret_cast<const int32_t*>(plane)[idx]; break;
                // Sample formats other than the three integer ones contribute 0.
                default: break;
            }
            // Example: the S32 value 0x12345600 becomes 0x123456 and is written as 56 34 12,
            // little-endian as RIFF/WAVE PCM stores it.
            if (packed == AV_SAMPLE_FMT_S32 && bits == 24) v >>= 8;  // 24-bit audio sits in the top bits
            // Unsigned 8-bit input is recentred on 0 before widening, and signed input narrowed to
            // 8 bits is recentred on 128.
            if (packed == AV_SAMPLE_FMT_U8 && bits != 8) v = (v - 128) << (bits - 8);
            if (packed != AV_SAMPLE_FMT_U8 && bits == 8) v = (v >> (packed == AV_SAMPLE_FMT_S16 ? 8 : 24)) + 128;
            for (size_t k = 0; k < width; ++k) out.push_back(static_cast<uint8_t>((static_cast<uint32_t>(v) >> (8 * k)) & 0xFF));
        }
    }
}

}  // namespace

Result<std::vector<uint8_t>> ApeDecoder::decode_frame(uint32_t index) {
    // A header-only decoder with no frames has no media and fails here for every index.
    if (index >= info_.total_frames || !media_) return make_error("frame " + std::to_string(index) + " is beyond the end");
    AVFormatContext* fmt = media_->format();
    AVCodecContext* ctx = dec_->codec();
    AVStream* st = fmt->streams[0];
    // Consecutive indices read on without seeking; any other index seeks to its seek-table entry
    // and flushes the decoder of the old position.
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
    // Cleared before reading so that any failure below forces a seek on the next call.
    next_frame_ = -1;
    int r;
    do {
        r = av_read_frame(fmt, packet_);
        // Packets of other streams are dropped until a packet of stream 0 or an error arrives.
        if (r >= 0 && packet_->stream_index != 0) av_packet_unref(packet_);
        else break;
    } while (true);
    if (r < 0) return make_error(av_error_text(r));
    // Only one packet is sent per call; every frame the decoder yields from it is appended.
    r = avcodec_send_packet(ctx, packet_);
    av_packet_unref(packet_);
    if (r < 0) {
        // The decoder is flushed on errors so that the next call starts from a known state.
        avcodec_flush_buffers(ctx);
        return make_error(av_error_text(r));
    }
    std::vector<uint8_t> out;
    for (;;) {
        r = avcodec_receive_frame(ctx, frame_);
        if (r == AVERROR(EAGAIN)) break;
        if (r < 0) {
            avcodec_flush_buffers(ctx);
            return make_error(av_error_text(r));
        }
        append_pcm_bytes(frame_, info_.bits_per_sample, out);
        av_frame_unref(frame_);
    }
    // Only success lets the next index be read without a seek.
    next_frame_ = static_cast<int64_t>(index) + 1;
    return out;
}

// ======================================================================================
// Sample conversion and mixing

std::vector<float> pcm_bytes_to_f32(std::span<const uint8_t> bytes, uint16_t bits) {
    std::vector<float> out;
    // Widths under 8 bits give an empty result; trailing bytes that do not fill a sample are
    // ignored.
    if (bits < 8) return out;
    const size_t w = bits / 8;
    const size_t n = bytes.size() / w;
    out.resize(n);
    const uint8_t* p = bytes.data();
    switch (bits) {
        case 8:
            // Unsigned 8-bit samples are centred on 128 and scaled by 1/128: 0 gives -1.0 and 255
            // gives 0.9921875.
            for (size_t i = 0; i < n; ++i) out[i] = (static_cast<float>(p[i]) + -128.0f) * 0.0078125f;
            break;
        case 16:
            for (size_t i = 0; i < n; ++i)
                out[i] = static_cast<float>(static_cast<int16_t>(le16(p + 2 * i))) * (1.0f / 32768.0f);
            break;
        case 24:
            for (size_t i = 0; i < n; ++i) {
                const uint8_t* q = p + 3 * i;
                const uint32_t u = static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8) |
                                   (static_cast<uint32_t>(q[2]) << 16);
                // Example: bytes 00 00 80 give 0x800000, which the shift up and back turns into
                // -8388608, and that scales to -1.0.
                const int32_t v = static_cast<int32_t>(u << 8) >> 8;  // sign from the top bit of q[2]
                out[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
            }
            break;
        case 32:
            for (size_t i = 0; i < n; ++i)
                out[i] = static_cast<float>(static_cast<int32_t>(le32(p + 4 * i))) * (1.0f / 2147483648.0f);
            break;
        default:
            break;  // other widths: zeros
    }
    return out;
}

void mix_to_mono(std::span<const float> x, uint16_t channels, bool keep_partial, std::vector<float>& out) {
    if (channels == 0) return;
    const size_t c = channels;
    const float div = static_cast<float>(channels);
    // Only whole frames of all channels are averaged; a shorter tail is kept only with
    // keep_partial.
    const size_t whole = x.size() / c;
    if (c == 1) {
        out.insert(out.end(), x.begin(), x.end());  // x / 1.0f is x
        return;
    }
    for (size_t k = 0; k < whole; ++k) {
        float s = 0.0f;
        for (size_t j = 0; j < c; ++j) s += x[k * c + j];
        out.push_back(s / div);
    }
    if (keep_partial && x.size() % c) {
        float s = 0.0f;
        for (size_t i = whole * c; i < x.size(); ++i) s += x[i];
        // The tail is divided by the full channel count: stereo 0.2, 0.4, 0.6 gives 0.3 and then
        // 0.3.
        out.push_back(s / div);
    }
}

// ======================================================================================
// Whole-file decoding

void advise_large_buffer(const void* data, size_t bytes) {
    // kHuge is 2 MiB; buffers under twice that are left alone.
    constexpr uintptr_t kHuge = 2u << 20;
    if (bytes < 2 * kHuge) return;
    const uintptr_t b = reinterpret_cast<uintptr_t>(data);
    // Only the 2 MiB-aligned span inside the buffer is advised. Example: 5 MiB at 0x1000 gives
    // start 0x200000 and end 0x400000, a single 2 MiB span.
    const uintptr_t start = (b + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (b + bytes) & ~(kHuge - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

std::string unsupported_rate_error(uint32_t rate) {
    return "Unsupported sample rate: " + std::to_string(rate) + " Hz";
}

void reserve_samples(std::vector<float>& v, size_t n) {
    if (n <= v.capacity()) return;
    // Only a size hint, often taken from a header: a length the file cannot back is not
    // allowed to fail the decode, which then grows the buffer as samples arrive.
    try {
        v.reserve(n);
    } catch (const std::exception&) {
        return;
    }
    // Only the spare capacity past the current samples is advised, which is the part that new
    // samples will fill.
    advise_large_buffer(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(float));
}

Result<StreamShape> decode_file_blocks(const fs::path& path, const std::function<bool()>& collected_any,
                                       const BlockSink& sink, const OpenSink& on_open) {
    // APE files, chosen by extension, bypass the general probe and are decoded frame by frame.
    if (is_ape_path(path)) {
        auto dec = open_ape_decoder(path);
        if (!dec) return std::move(dec).take_error();
        const ApeStreamInfo& info = (*dec)->info();
        StreamShape shape{info.sample_rate, info.channels};
        // on_open gets the shape and the header's sample count before any block arrives.
        if (on_open) on_open(shape, info.total_samples);
        for (uint32_t i = 0; i < info.total_frames; ++i) {
            auto bytes = (*dec)->decode_frame(i);
            if (!bytes) continue;  // a damaged frame is left out
            std::vector<float> f = pcm_bytes_to_f32(*bytes, info.bits_per_sample);
            // A frame that converted to nothing is skipped as well.
            if (f.empty()) continue;
            // A false from the sink stops decoding; the shape is still returned.
            if (!sink(DecodedBlock{f, info.channels, info.sample_rate, std::numeric_limits<int64_t>::min()})) break;
        }
        return shape;
    }
    auto media = probe_media_file(path);
    if (!media) return std::move(media).take_error();
    auto track = select_audio_track(**media);
    if (!track) return std::move(track).take_error();
    // Both must be known, because the shape handed to on_open and to the caller is built from
    // them.
    if (track->sample_rate == 0) return make_error("Unknown sample rate");
    if (track->channels == 0) return make_error("Unknown channels");
    auto dec = open_track_decoder(*track);
    if (!dec) return make_error(format_decoder_error(dec.error()));
    StreamShape shape{track->sample_rate, track->channels};
    // An unknown length reaches on_open as 0.
    if (on_open) on_open(shape, track->frames.value_or(0));
    if (auto s = run_packet_loop(**media, *track, **dec, PacketPolicy::Analysis, collected_any, sink); !s)
        return std::move(s).take_error();
    return shape;
}

Result<InterleavedAudio> decode_to_interleaved(const fs::path& path) {
    InterleavedAudio out;
    // collected_any reports whether any samples arrived, so under the analysis policy a read error
    // after some audio ends the decode quietly.
    auto shape = decode_file_blocks(
        path, [&] { return !out.samples.empty(); },
        [&](const DecodedBlock& b) {
            out.samples.insert(out.samples.end(), b.samples.begin(), b.samples.end());
            return true;
        });
    if (!shape) return std::move(shape).take_error();
    out.sample_rate = shape->sample_rate;
    out.channels = shape->channels;
    return out;
}

}  // namespace kl
