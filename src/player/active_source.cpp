#include "player/active_source.h"

#include <algorithm>

#include "media/ape_decoder.h"
#include "media/audio_source.h"
#include "player/source_wrapper.h"

namespace kl {

namespace {

// The play command's texts; Monkey's Audio through its frame decoder. A stream without a
// rate or without channels is refused before a decoder is set up.
constexpr SourceOptions kPlayerSource{
    .open = {"", "Failed to initialize FLAC header reader: ", "Unsupported format: "},
    .no_track = "No audio track found",
    .no_decoder = "Failed to create decoder: ",
    .policy = ReadPolicy::Waveform,
    .require_shape = true,
    .monkeys_audio_frames = true,
};

constexpr std::chrono::milliseconds kPrimeLimit{2000};
constexpr std::chrono::milliseconds kSeekLimit{2000};

// Four seconds of audio, within 16 Ki and 16 Mi samples.
size_t ring_samples(uint32_t rate, uint16_t channels) {
    const uint64_t four_seconds = static_cast<uint64_t>(rate) * channels * 4;
    return static_cast<size_t>(std::clamp<uint64_t>(four_seconds, 16u << 10, 16u << 20));
}

}  // namespace

Result<std::unique_ptr<ActiveSource>> ActiveSource::open(const std::filesystem::path& path) {
    auto source = open_audio_source(path, kPlayerSource);
    if (!source) return std::move(source).take_error();
    const uint32_t rate = (*source)->info().sample_rate;
    const uint16_t channels = (*source)->info().channels;
    if (rate == 0) return make_error(ErrorKind::BadInput, "Unknown sample rate");
    if (channels == 0) return make_error(ErrorKind::BadInput, "Unknown channels");
    auto feed = std::make_shared<PlaybackFeed>(rate, channels, ring_samples(rate, channels));
    // Monkey's Audio seeks to the very sample asked for; the other formats to the packet
    // where their decoder can start.
    auto thread = DecodeAhead::start(std::move(source).value(), feed, is_ape_path(path));
    if (!thread) return std::move(thread).take_error();
    // A thread that is slow to start still plays: the handle gives silence until it catches up.
    (void)(*thread)->wait_until_primed(kPrimeLimit);
    return std::unique_ptr<ActiveSource>(new ActiveSource(std::move(feed), std::move(thread).value()));
}

ActiveSource::~ActiveSource() = default;

std::shared_ptr<PlaybackSource> ActiveSource::make_handle(std::shared_ptr<AmplitudeCell> level) const {
    return std::make_shared<SourceWrapper>(feed_, std::move(level));
}

bool ActiveSource::has_live_handle() const { return feed_->live_handles.load(std::memory_order_acquire) > 0; }

Result<double> ActiveSource::seek(double seconds) { return thread_->seek(seconds, kSeekLimit); }

}  // namespace kl
