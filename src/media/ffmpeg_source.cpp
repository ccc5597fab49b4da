// The FFmpeg source: the restricted container, its first audio track and a decoder with the
// conversion to interleaved floats, read one block at a time. Reading follows the packet
// loop: packets of the track are sent, every frame ready is taken, and at the end of the
// stream the decoder is drained.
//
// Blocks are placed on the timeline of a decode from the start of the file: the first
// sample such a decode gives is frame 0. Read from the opening on, a block starts where
// the frames before it end. After a seek the stream's timestamps tell where decoding went
// on, but they count from the stream's own zero (an MP3's encoder delay, a container's
// start time, a decoder that gives its first samples a packet late), and a single block's
// can be wrong (FFmpeg's Vorbis timestamps after a long-to-short window change), so a
// timestamp counts only where two timestamped blocks in a row agree with the frames
// between them, and the landing is measured from the offset found the same way at the
// start of the file.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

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
    switch (track.stream->codecpar->codec_id) {
        case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_AAC_LATM:
        case AV_CODEC_ID_OPUS: info.seek_keeps_samples = false; break;
        default: break;
    }
    return info;
}

// The offset between a stream's timestamps and the frames counted from some point, found
// where two timestamped blocks in a row agree on it. The offset of a block is
// ticks x num x rate - frames before it x den, in 1/den of a frame: exact for any time base.
class TimestampAnchor {
public:
    // Looked for among this many timestamped blocks and frames at most: a time base coarser
    // than one frame (milliseconds) never agrees, and then the stream cannot be placed.
    // Two Monkey's Audio frames of the highest level are 2.4 million frames.
    static constexpr int kBlocksToLook = 32;
    static constexpr uint64_t kFramesToLook = uint64_t{1} << 22;

    TimestampAnchor(AVRational time_base, uint32_t rate) : num_(time_base.num), den_(time_base.den), rate_(rate) {}

    // The next block: its timestamp, when it has one, and its frame count.
    void add(std::optional<int64_t> ticks, uint64_t frames) {
        if (ticks && !settled()) {
            ++looked_;
            const __int128 offset = static_cast<__int128>(*ticks) * num_ * rate_ - static_cast<__int128>(counted_) * den_;
            if (last_ && *last_ == offset) agreed_ = offset;
            last_ = offset;
        }
        counted_ += frames;
    }
    std::optional<__int128> agreed() const { return agreed_; }
    bool settled() const { return agreed_ || looked_ >= kBlocksToLook || counted_ >= kFramesToLook || !usable(); }
    // Frames from the point of `earlier` to the point of this anchor (both agreed), to the
    // nearest frame, 0 when it lies before.
    uint64_t frames_after(const TimestampAnchor& earlier) const {
        const __int128 d = *agreed_ - *earlier.agreed_;
        if (d <= 0) return 0;
        const __int128 f = (d + den_ / 2) / den_;
        return f > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(f);
    }

private:
    bool usable() const { return num_ > 0 && den_ > 0 && rate_ > 0; }

    int64_t num_, den_;
    uint32_t rate_;
    uint64_t counted_ = 0;
    int looked_ = 0;
    std::optional<__int128> last_, agreed_;
};

class FfmpegSource final : public AudioSource {
public:
    FfmpegSource(std::unique_ptr<MediaFile> media, const AudioTrack& track, std::unique_ptr<TrackDecoder> dec,
                 ReadPolicy policy)
        : media_(std::move(media)),
          track_(track),
          dec_(std::move(dec)),
          policy_(policy),
          info_(info_of(track)),
          origin_(track.stream->time_base, track.sample_rate),
          landing_(track.stream->time_base, track.sample_rate) {}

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

    // A decoded block with the stream's own timestamp of its first sample.
    struct Decoded {
        AudioBlock block;
        std::optional<int64_t> ticks;
    };
    // A block decoded while a seek looked for its landing, kept until it is read.
    struct Held {
        std::vector<float> samples;
        uint16_t channels;
        uint32_t sample_rate;
    };

    // The next decoded block as the stream times it; nothing at the end.
    Result<std::optional<Decoded>> decode_next();
    // The block with its place on the timeline; the place moves on by its frames.
    AudioBlock place(AudioBlock block) {
        block.start.reset();
        if (position_ && track_.sample_rate > 0)
            block.start = StreamTime{static_cast<int64_t>(std::min<uint64_t>(*position_, std::numeric_limits<int64_t>::max())),
                                     1, static_cast<int>(track_.sample_rate)};
        if (position_ && block.channels > 0) *position_ += block.samples.size() / block.channels;
        return block;
    }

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

    std::optional<uint64_t> position_ = 0;  // timeline frame of the next sample; none: unknown
    bool seeked_ = false;
    TimestampAnchor origin_;   // the stream's timestamps against a decode from the start
    TimestampAnchor landing_;  // the same from the last seek's landing
    std::deque<Held> held_;    // decoded while the landing was looked for
    std::vector<float> current_;  // the samples of the held block handed out last
    std::optional<Error> held_error_;  // met while the landing was looked for; read after the held blocks
};

Result<std::optional<AudioBlock>> FfmpegSource::read() {
    if (!held_.empty()) {
        Held h = std::move(held_.front());
        held_.pop_front();
        current_ = std::move(h.samples);
        return std::optional<AudioBlock>(place(AudioBlock{current_, h.channels, h.sample_rate, std::nullopt}));
    }
    if (held_error_) {
        Error e = std::move(*held_error_);
        held_error_.reset();
        return e;
    }
    auto next = decode_next();
    if (!next) return std::move(next).take_error();
    if (!*next) return std::optional<AudioBlock>();
    const AudioBlock& b = (*next)->block;
    if (!seeked_) origin_.add((*next)->ticks, b.channels ? b.samples.size() / b.channels : 0);
    return std::optional<AudioBlock>(place(b));
}

Result<std::optional<FfmpegSource::Decoded>> FfmpegSource::decode_next() {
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
                Decoded d{AudioBlock{*samples, static_cast<uint16_t>(std::max(frame_->ch_layout.nb_channels, 0)),
                                     static_cast<uint32_t>(std::max(frame_->sample_rate, 0)), std::nullopt},
                          std::nullopt};
                if (frame_->best_effort_timestamp != AV_NOPTS_VALUE) d.ticks = frame_->best_effort_timestamp;
                av_frame_unref(frame_);  // the samples live in the decoder's own buffer
                if (d.block.samples.empty()) continue;
                delivered_ = true;
                return std::optional<Decoded>(d);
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
                return std::optional<Decoded>();
        }
    }
}

Status FfmpegSource::seek(double seconds) {
    // What the stream's timestamps say of a decode from the start is learnt from the start,
    // so before the first seek the first blocks are decoded if they have not been read yet.
    while (!seeked_ && !origin_.settled()) {
        auto next = decode_next();
        if (!next || !*next) break;
        const AudioBlock& b = (*next)->block;
        origin_.add((*next)->ticks, b.channels ? b.samples.size() / b.channels : 0);
    }
    const AVRational tb = track_.stream->time_base;
    // The target in the stream's own time base, moved by the stream's offset from the
    // timeline when it is known.
    int64_t target = 0;
    if (tb.num > 0 && tb.den > 0) {
        long double ts = std::floor(static_cast<long double>(seconds) * tb.den / tb.num);
        if (origin_.agreed() && track_.sample_rate > 0)
            ts += std::floor(static_cast<long double>(*origin_.agreed()) / (static_cast<long double>(tb.num) * track_.sample_rate));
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
    seeked_ = true;
    held_.clear();
    held_error_.reset();
    position_.reset();
    landing_ = TimestampAnchor(tb, track_.sample_rate);
    if (!origin_.agreed()) return {};  // the landing cannot be placed: blocks come without a start
    // The blocks up to the landing's agreement are decoded now and handed out by read().
    while (!landing_.settled()) {
        auto next = decode_next();
        if (!next) {
            held_error_ = std::move(next).take_error();
            break;
        }
        if (!*next) break;
        const AudioBlock& b = (*next)->block;
        landing_.add((*next)->ticks, b.channels ? b.samples.size() / b.channels : 0);
        held_.push_back(Held{std::vector<float>(b.samples.begin(), b.samples.end()), b.channels, b.sample_rate});
    }
    if (landing_.agreed()) position_ = landing_.frames_after(origin_);
    return {};
}

// The container and its track, with the options' texts and checks.
struct OpenedTrack {
    std::unique_ptr<MediaFile> media;
    AudioTrack track;
};

Result<OpenedTrack> open_track(const fs::path& path, const SourceOptions& options, bool check_channels,
                               const fs::path& named_as = {}) {
    auto media = open_media_file(path, options.open, named_as);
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

Result<std::unique_ptr<AudioSource>> open_ffmpeg_source(const fs::path& path, const SourceOptions& options,
                                                        const fs::path& named_as) {
    auto opened = open_track(path, options, true, named_as);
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
