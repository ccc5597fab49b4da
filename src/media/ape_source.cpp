// The Monkey's Audio source: the frame decoder read frame after frame, each frame one
// block; a frame that fails to decode is left out.
#include <cmath>

#include "media/ape_decoder.h"
#include "media/detail/sources.h"
#include "media/samples.h"

namespace kl::detail {

namespace fs = std::filesystem;

namespace {

StreamInfo info_of(const ApeStreamInfo& ape) {
    StreamInfo info;
    info.sample_rate = ape.sample_rate;
    info.channels = ape.channels;
    info.frames = ape.total_samples;
    info.duration_secs = static_cast<double>(ape.duration_ms) / 1000.0;
    return info;
}

class ApeSource final : public AudioSource {
public:
    explicit ApeSource(std::unique_ptr<ApeDecoder> dec) : dec_(std::move(dec)), info_(info_of(dec_->info())) {}

    const StreamInfo& info() const override { return info_; }

    Result<std::optional<AudioBlock>> read() override {
        const ApeStreamInfo& ape = dec_->info();
        while (next_ < ape.total_frames) {
            const uint32_t i = next_++;
            if (!dec_->decode_frame_samples(i, samples_)) continue;  // a damaged frame is left out
            if (samples_.empty()) continue;
            const int64_t first = static_cast<int64_t>(i) * ape.blocks_per_frame;
            return std::optional<AudioBlock>(AudioBlock{samples_, ape.channels, ape.sample_rate,
                                                        StreamTime{first, 1, static_cast<int>(ape.sample_rate)}});
        }
        return std::optional<AudioBlock>();
    }

    // Frames are the points a decode can start from: the frame holding `seconds`.
    Status seek(double seconds) override {
        const ApeStreamInfo& ape = dec_->info();
        const double frame = std::floor(seconds * ape.sample_rate / ape.blocks_per_frame);
        if (!(frame > 0)) next_ = 0;  // negative or NaN
        else next_ = frame >= ape.total_frames ? ape.total_frames : static_cast<uint32_t>(frame);
        return {};
    }

private:
    std::unique_ptr<ApeDecoder> dec_;
    StreamInfo info_;
    uint32_t next_ = 0;
    std::vector<float> samples_;
};

}  // namespace

Result<std::unique_ptr<AudioSource>> open_ape_source(const fs::path& path) {
    auto dec = open_ape_decoder(path);
    if (!dec) return std::move(dec).take_error();
    return std::unique_ptr<AudioSource>(std::make_unique<ApeSource>(std::move(dec).value()));
}

Result<StreamInfo> probe_ape_stream(const fs::path& path) {
    auto dec = open_ape_decoder(path);
    if (!dec) return std::move(dec).take_error();
    return info_of((*dec)->info());
}

}  // namespace kl::detail
