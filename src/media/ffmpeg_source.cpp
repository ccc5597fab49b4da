// The FFmpeg source: the restricted container, its first audio track and a decoder with the
// conversion to interleaved floats, read one block at a time. Reading follows the packet
// loop: packets of the track are sent, every frame ready is taken, and at the end of the
// stream the decoder is drained.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/detail/sources.h"

namespace kl::detail {

namespace fs = std::filesystem;

namespace {

bool is_system_read_error(int err) {
    // AVERROR(errno) codes are small negative numbers; the library's own codes are tags.
    return err == AVERROR_EOF || (err < 0 && err > -4096);
}

StreamInfo info_of(const AudioTrack& track) {
    StreamInfo info;
    info.sample_rate = track.sample_rate;
    info.channels = track.channels;
    info.frames = track.frames;
    if (track.sample_rate > 0 && track.frames)
        info.duration_secs = static_cast<double>(*track.frames) / static_cast<double>(track.sample_rate);
    return info;
}

class FfmpegSource final : public AudioSource {
public:
    FfmpegSource(std::unique_ptr<MediaFile> media, const AudioTrack& track, std::unique_ptr<TrackDecoder> dec,
                 ReadPolicy policy)
        : media_(std::move(media)), track_(track), dec_(std::move(dec)), policy_(policy), info_(info_of(track)) {}

    ~FfmpegSource() override {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
    }

    // Allocates the packet and the frame; false when memory is short.
    bool allocate() {
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        return packet_ && frame_;
    }

    const StreamInfo& info() const override { return info_; }

    Result<std::optional<AudioBlock>> read() override;
    Status seek(double seconds) override;

    const char* decode_context() const {
        return policy_ == ReadPolicy::Analysis ? "Critical decode error: " : "Could not decode audio: ";
    }

private:
    // Where reading stands: a receive round takes every frame the decoder has ready and
    // then goes on with `after_receive_`.
    enum class Step { ReadPacket, Receive, Resend, Drain, Done };

    Error fail(std::string text) {
        step_ = Step::Done;
        return make_error(std::move(text));
    }
    // A packet the decoder took (or refused as damaged) ends with a receive round.
    Status after_send(int s) {
        if (s < 0 && s != AVERROR_INVALIDDATA && s != AVERROR(EAGAIN))
            return fail(decode_context() + av_error_text(s));
        step_ = Step::Receive;
        after_receive_ = Step::ReadPacket;
        return {};
    }

    std::unique_ptr<MediaFile> media_;
    AudioTrack track_;
    std::unique_ptr<TrackDecoder> dec_;
    ReadPolicy policy_;
    StreamInfo info_;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    Step step_ = Step::ReadPacket;
    Step after_receive_ = Step::ReadPacket;
    bool delivered_ = false;  // a block with samples was handed out
};

Result<std::optional<AudioBlock>> FfmpegSource::read() {
    AVCodecContext* ctx = dec_->codec();
    for (;;) {
        switch (step_) {
            case Step::Receive: {
                int r = avcodec_receive_frame(ctx, frame_);
                // Nothing more ready, or a damaged packet: this round ends quietly.
                if (r == AVERROR(EAGAIN) || r == AVERROR_EOF || r == AVERROR_INVALIDDATA) {
                    step_ = after_receive_;
                    continue;
                }
                if (r < 0) return fail(decode_context() + av_error_text(r));
                auto samples = dec_->convert(frame_);
                if (!samples) {
                    av_frame_unref(frame_);
                    return fail(decode_context() + samples.error());
                }
                AudioBlock block{*samples, static_cast<uint16_t>(std::max(frame_->ch_layout.nb_channels, 0)),
                                 static_cast<uint32_t>(std::max(frame_->sample_rate, 0)), std::nullopt};
                if (frame_->best_effort_timestamp != AV_NOPTS_VALUE)
                    block.start = StreamTime{frame_->best_effort_timestamp, track_.stream->time_base.num,
                                             track_.stream->time_base.den};
                av_frame_unref(frame_);  // the samples live in the decoder's own buffer
                if (block.samples.empty()) continue;
                delivered_ = true;
                return std::optional<AudioBlock>(block);
            }
            case Step::ReadPacket: {
                int r = av_read_frame(media_->format(), packet_);
                if (r < 0) {
                    if (r == AVERROR_EOF) {
                        step_ = Step::Drain;
                    } else if (policy_ == ReadPolicy::Analysis) {
                        if (!delivered_) return fail("Error reading packet: " + av_error_text(r));
                        step_ = Step::Drain;
                    } else if (is_system_read_error(r)) {
                        step_ = Step::Drain;
                    } else {
                        return fail("Could not read audio packet: " + av_error_text(r));
                    }
                    continue;
                }
                if (packet_->stream_index != track_.stream_index) {
                    av_packet_unref(packet_);
                    continue;
                }
                int s = avcodec_send_packet(ctx, packet_);
                if (s == AVERROR(EAGAIN)) {  // output pending: take it, then hand the packet again
                    step_ = Step::Receive;
                    after_receive_ = Step::Resend;
                    continue;
                }
                av_packet_unref(packet_);
                if (auto st = after_send(s); !st) return std::move(st).take_error();
                continue;
            }
            case Step::Resend: {
                int s = avcodec_send_packet(ctx, packet_);
                av_packet_unref(packet_);
                if (auto st = after_send(s); !st) return std::move(st).take_error();
                continue;
            }
            case Step::Drain:
                // Frames the decoder still holds belong to the end of the stream.
                if (avcodec_send_packet(ctx, nullptr) >= 0) {
                    step_ = Step::Receive;
                    after_receive_ = Step::Done;
                } else {
                    step_ = Step::Done;
                }
                continue;
            case Step::Done:
                return std::optional<AudioBlock>();
        }
    }
}

Status FfmpegSource::seek(double seconds) {
    const AVRational tb = track_.stream->time_base;
    // The target in the stream's own time base.
    int64_t target = 0;
    if (tb.num > 0 && tb.den > 0) {
        const long double ts = std::floor(static_cast<long double>(seconds) * tb.den / tb.num);
        target = ts >= static_cast<long double>(std::numeric_limits<int64_t>::max())
                     ? std::numeric_limits<int64_t>::max()
                     : static_cast<int64_t>(ts);
    }
    int r = av_seek_frame(media_->format(), track_.stream_index, target, AVSEEK_FLAG_BACKWARD);
    if (r < 0) return make_error(av_error_text(r));
    avcodec_flush_buffers(dec_->codec());
    av_packet_unref(packet_);
    step_ = Step::ReadPacket;
    after_receive_ = Step::ReadPacket;
    return {};
}

// The container and its track, with the options' texts and checks.
struct OpenedTrack {
    std::unique_ptr<MediaFile> media;
    AudioTrack track;
};

Result<OpenedTrack> open_track(const fs::path& path, const SourceOptions& options, bool check_channels) {
    auto media = open_media_file(path, options.open);
    if (!media) return std::move(media).take_error();
    auto track = select_audio_track(**media, options.no_track);
    if (!track) return std::move(track).take_error();
    if (options.require_shape) {
        if (track->sample_rate == 0) return make_error("Unknown sample rate");
        if (check_channels && track->channels == 0) return make_error("Unknown channels");
    }
    return OpenedTrack{std::move(media).value(), *track};
}

}  // namespace

Result<std::unique_ptr<AudioSource>> open_ffmpeg_source(const fs::path& path, const SourceOptions& options) {
    auto opened = open_track(path, options, true);
    if (!opened) return std::move(opened).take_error();
    auto dec = open_track_decoder(opened->track);
    if (!dec) return make_error(std::string(options.no_decoder) + dec.error());
    auto source = std::make_unique<FfmpegSource>(std::move(opened->media), opened->track, std::move(dec).value(),
                                                 options.policy);
    if (!source->allocate()) return make_error(source->decode_context() + av_error_text(AVERROR(ENOMEM)));
    return std::unique_ptr<AudioSource>(std::move(source));
}

Result<StreamInfo> probe_ffmpeg_stream(const fs::path& path, const SourceOptions& options) {
    auto opened = open_track(path, options, false);
    if (!opened) return std::move(opened).take_error();
    return info_of(opened->track);
}

}  // namespace kl::detail
