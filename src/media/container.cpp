#include "media/container.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "base/file_names.h"
#include "media/detail/flac_header_reader.h"
#include "media/detail/io.h"

namespace kl {

void quiet_library_logs() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

namespace {

// ---- reading through the repair reader from the demuxer

int avio_read_cb(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<FlacHeaderReader*>(opaque);
    auto n = flac_header_reader_read(*r, buf, static_cast<size_t>(size));
    if (!n) return AVERROR(EIO);
    if (*n == 0) return AVERROR_EOF;
    return static_cast<int>(*n);
}

int64_t avio_seek_cb(void* opaque, int64_t offset, int whence) {
    auto* r = static_cast<FlacHeaderReader*>(opaque);
    whence &= ~AVSEEK_FORCE;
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
    return AVERROR(EPERM);
}

// The containers of the formats the application knows (mp3, flac, wav, ape, m4a/mp4 with
// AAC or ALAC, raw ADTS aac, ogg, wma) and the other containers of those codecs.
constexpr const char* kFormatWhitelist = "mp3,flac,wav,ape,mov,aac,ogg,asf,matroska,caf";

bool on_whitelist(const AVInputFormat* f) {
    return f && av_match_list(f->name, kFormatWhitelist, ',') > 0;
}

}  // namespace

MediaFile::~MediaFile() {
    if (fmt_) avformat_close_input(&fmt_);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (av_strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return buf;
}

Result<std::unique_ptr<MediaFile>> probe_media_file(const fs::path& path) { return open_media_file(path, kProbeTexts); }

Result<std::unique_ptr<MediaFile>> open_media_file(const fs::path& path, const MediaOpenTexts& texts, const fs::path& named_as) {
    quiet_library_logs();
    auto err = [](std::string_view context, const std::string& cause) {
        return make_error(std::string(context) + cause);
    };
    int fd = detail::open_for_reading(path);
    if (fd < 0) return errno_error(errno, texts.open);
    auto reader = open_flac_header_reader(fd);
    if (!reader) return err(texts.reader, reader.error());

    std::unique_ptr<MediaFile> media(new MediaFile());
    media->reader_ = std::move(reader).value();

    constexpr int kBufferSize = 65536;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (!buffer) return err(texts.probe, av_error_text(AVERROR(ENOMEM)));
    const bool seekable = flac_header_reader_is_seekable(media->reader_);
    media->io_ = avio_alloc_context(buffer, kBufferSize, 0, &media->reader_, avio_read_cb, nullptr,
                                    seekable ? avio_seek_cb : nullptr);
    if (!media->io_) {
        av_free(buffer);
        return err(texts.probe, av_error_text(AVERROR(ENOMEM)));
    }
    media->io_->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;

    // The extension is a hint only: the content decides, and the hint breaks ties.
    const fs::path& name = named_as.empty() ? path : named_as;
    const std::string hint = path_extension(name) ? name.filename().native() : std::string();
    const AVInputFormat* ifmt = nullptr;
    int score = av_probe_input_buffer2(media->io_, &ifmt, hint.c_str(), nullptr, 0, 0);
    if (score < 0) return err(texts.probe, av_error_text(score));
    // A score this low means that only the name matched, not the content.
    if (!ifmt || score <= 1) return err(texts.probe, "no supported audio format recognised in the file");
    if (!on_whitelist(ifmt)) return err(texts.probe, std::string("the container format ") + ifmt->name + " is not supported");

    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) return err(texts.probe, av_error_text(AVERROR(ENOMEM)));
    fmt->pb = media->io_;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->io_open = refuse_nested_open;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "format_whitelist", kFormatWhitelist, 0);
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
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
        if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id == AV_CODEC_ID_NONE) continue;
        AudioTrack t;
        t.stream_index = static_cast<int>(i);
        t.stream = st;
        t.sample_rate = par->sample_rate > 0 ? static_cast<uint32_t>(par->sample_rate) : 0;
        t.channels = par->ch_layout.nb_channels > 0 ? static_cast<uint16_t>(std::min(par->ch_layout.nb_channels, 65535)) : 0;
        // A length FFmpeg only guessed from the bit rate (a VBR MP3 without a Xing header, raw
        // ADTS) can be off by any factor: it is no length, decoding tells the real one.
        if (t.sample_rate > 0 && fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
            const AVRational per_frame{1, static_cast<int>(t.sample_rate)};
            if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0)
                t.frames = static_cast<uint64_t>(av_rescale_q(st->duration, st->time_base, per_frame));
            else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
                t.frames = static_cast<uint64_t>(av_rescale_q(fmt->duration, AV_TIME_BASE_Q, per_frame));
        }
        return t;
    }
    return make_error(std::string(none_text));
}

namespace {

// FFmpeg's FLAC decoder refuses every frame longer than the maximum block size its
// STREAMINFO states, so a header that states too small a maximum decodes to nothing. The
// decoder's own copy of the header is given the largest size FLAC allows: a frame within
// the stated maximum decodes as before, a longer one decodes too.
void allow_every_flac_block_size(AVCodecContext& ctx) {
    constexpr int kStreamInfoSize = 34;
    uint8_t* info = nullptr;
    if (ctx.extradata_size >= 8 + kStreamInfoSize && std::memcmp(ctx.extradata, "fLaC", 4) == 0)
        info = ctx.extradata + 8;  // with the stream marker and the block header in front
    else if (ctx.extradata_size >= kStreamInfoSize)
        info = ctx.extradata;
    if (!info) return;
    info[2] = static_cast<uint8_t>(detail::kFlacLargestBlockSize >> 8);
    info[3] = static_cast<uint8_t>(detail::kFlacLargestBlockSize & 0xFF);
}

}  // namespace

TrackDecoder::~TrackDecoder() {
    if (ctx_) avcodec_free_context(&ctx_);
    if (swr_) swr_free(&swr_);
}

Result<std::unique_ptr<TrackDecoder>> open_track_decoder(const AudioTrack& track) {
    const AVCodecParameters* par = track.stream->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return make_error(av_error_text(AVERROR_DECODER_NOT_FOUND));
    std::unique_ptr<TrackDecoder> d(new TrackDecoder());
    d->ctx_ = avcodec_alloc_context3(codec);
    if (!d->ctx_) return make_error(av_error_text(AVERROR(ENOMEM)));
    int r = avcodec_parameters_to_context(d->ctx_, par);
    if (r < 0) return make_error(av_error_text(r));
    if (par->codec_id == AV_CODEC_ID_FLAC) allow_every_flac_block_size(*d->ctx_);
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
    const uint64_t layout_key = (static_cast<uint64_t>(frame->ch_layout.order) << 56) ^
                                (frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0);
    const int rate = frame->sample_rate > 0 ? frame->sample_rate : 44100;
    if (!swr_ || swr_format_ != frame->format || swr_rate_ != rate || swr_channels_ != channels ||
        swr_layout_key_ != layout_key) {
        if (swr_) swr_free(&swr_);
        AVChannelLayout layout{};  // the copy first releases what the target holds
        if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0 || av_channel_layout_check(&layout) == 0) {
            av_channel_layout_uninit(&layout);
            av_channel_layout_default(&layout, channels);
        }
        int r = swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_FLT, rate, &layout,
                                    static_cast<AVSampleFormat>(frame->format), rate, 0, nullptr);
        av_channel_layout_uninit(&layout);
        if (r < 0) return make_error(av_error_text(r));
        r = swr_init(swr_);
        if (r < 0) {
            swr_free(&swr_);
            return make_error(av_error_text(r));
        }
        swr_format_ = frame->format;
        swr_rate_ = rate;
        swr_channels_ = channels;
        swr_layout_key_ = layout_key;
    }
    buf_.resize(static_cast<size_t>(n) * static_cast<size_t>(channels));
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(buf_.data())};
    int got = swr_convert(swr_, out, n, const_cast<const uint8_t**>(frame->extended_data), n);
    if (got < 0) return make_error(av_error_text(got));
    return std::span<const float>(buf_.data(), static_cast<size_t>(got) * static_cast<size_t>(channels));
}

}  // namespace kl
