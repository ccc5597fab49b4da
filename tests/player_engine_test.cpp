// The player's parts in the test process: the ring between the decode-ahead thread and the
// output thread, the handle that plays it, the decode-ahead thread's seek and end, and the
// transport with a sink rendered by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "media/audio_source.h"
#include "player/decode_ahead.h"
#include "player/source_wrapper.h"
#include "player/transport.h"
#include "support/audio_fixtures.h"
#include "support/played_output.h"
#include "support/test_support.h"

using namespace kltest;
using namespace std::chrono_literals;

namespace {

// Frames until the handle ends, at most `limit`.
std::vector<float> drain(kl::PlaybackSource& h, size_t limit = 1 << 24) {
    std::vector<float> out;
    while (out.size() < limit) {
        auto s = h.next_sample();
        if (!s) break;
        out.push_back(*s);
    }
    return out;
}

// A real source with faults added: a slow seek, or a failure after some blocks.
class FaultySource final : public kl::AudioSource {
public:
    FaultySource(std::unique_ptr<kl::AudioSource> real, std::chrono::milliseconds seek_delay, int blocks_before_failure)
        : real_(std::move(real)), seek_delay_(seek_delay), blocks_left_(blocks_before_failure) {}
    const kl::StreamInfo& info() const override { return real_->info(); }
    kl::Result<std::optional<kl::AudioBlock>> read() override {
        if (blocks_left_-- == 0) throw std::runtime_error("decoder gave up");
        return real_->read();
    }
    kl::Status seek(double seconds) override {
        std::this_thread::sleep_for(seek_delay_);
        return real_->seek(seconds);
    }

private:
    std::unique_ptr<kl::AudioSource> real_;
    std::chrono::milliseconds seek_delay_;
    int blocks_left_;
};

std::shared_ptr<kl::PlaybackFeed> feed_for(const kl::AudioSource& s) {
    const auto& i = s.info();
    return std::make_shared<kl::PlaybackFeed>(i.sample_rate, i.channels, i.sample_rate * i.channels * 4);
}

}  // namespace

TEST(SampleRing, FramesStayWholeAndInOrderWhileTheWriterDropsWhatIsQueued) {
    kl::SampleRing ring(4096, 2);
    EXPECT_EQ(ring.capacity(), 4096u);
    float f[2];
    EXPECT_FALSE(ring.pop_frame(f));
    const std::vector<float> three{1, 1, 2, 2, 3};  // a trailing half frame is never taken
    EXPECT_EQ(ring.push(three, 4), 4u);             // nor more than the fill limit allows
    EXPECT_EQ(ring.fill(), 4u);
    ring.drop_before(ring.write_index());
    EXPECT_FALSE(ring.pop_frame(f));

    // One writer and one reader at full speed: every frame read is whole, frames come in
    // order, and once a drop has been made nothing queued before it is read.
    constexpr uint64_t kFrames = 2'000'000;
    std::atomic<uint64_t> floor{0};  // the first frame not dropped by the last drop
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> block;
        for (uint64_t i = 0; i < kFrames;) {
            block.clear();
            for (uint64_t k = 0; k < 64; ++k) block.insert(block.end(), 2, static_cast<float>(i + k));
            size_t pushed = 0;
            while (pushed < block.size()) pushed += ring.push(std::span<const float>(block).subspan(pushed), ring.capacity());
            i += 64;
            if (i % 8192 == 0) {
                ring.drop_before(ring.write_index());
                floor.store(i, std::memory_order_release);
            }
        }
        done.store(true);
    });
    float last = -1.0f;
    uint64_t read = 0;
    for (;;) {
        const uint64_t at_least = floor.load(std::memory_order_acquire);
        const bool finished = done.load();
        if (!ring.pop_frame(f)) {
            if (finished) break;
            std::this_thread::yield();
            continue;
        }
        ++read;
        ASSERT_EQ(f[0], f[1]);
        ASSERT_GT(f[0], last);
        ASSERT_GE(f[0], static_cast<float>(at_least));
        last = f[0];
    }
    writer.join();
    EXPECT_GT(read, 0u);
}

TEST(SourceWrapper, NeverWaitsAndEndsOnceTheThreadHasNothingMore) {
    auto feed = std::make_shared<kl::PlaybackFeed>(44100, 2, 1024);
    auto level = std::make_shared<kl::AmplitudeCell>();
    kl::SourceWrapper h(feed, level);
    EXPECT_EQ(feed->live_handles.load(), 1);
    EXPECT_EQ(h.channels(), 2);
    EXPECT_EQ(h.sample_rate(), 44100u);

    // The ring has run dry mid-file: a frame of silence at once, not a wait.
    EXPECT_EQ(h.next_sample(), 0.0f);
    EXPECT_EQ(h.next_sample(), 0.0f);
    EXPECT_EQ(feed->underrun_frames.load(), 1u);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> samples{0.5f, -0.5f, nan, inf, -inf, 0.25f};
    ASSERT_EQ(feed->ring.push(samples, 1024), samples.size());
    feed->end_of_stream.store(true);
    // Samples that are not finite are played and measured as 0; the rest is played whole.
    EXPECT_EQ(drain(h), (std::vector<float>{0.5f, -0.5f, 0.0f, 0.0f, 0.0f, 0.25f}));
    EXPECT_TRUE(std::isfinite(level->load()));
    EXPECT_GT(level->load(), 0.0f);
    EXPECT_EQ(feed->live_handles.load(), 0);
    EXPECT_EQ(h.next_sample(), std::nullopt);

    // A thread that has gone ends the sound too, after what it handed over.
    auto gone = std::make_shared<kl::PlaybackFeed>(8000, 1, 1024);
    kl::SourceWrapper g(gone, level);
    ASSERT_EQ(gone->ring.push(std::vector<float>{0.1f, 0.2f}, 1024), 2u);
    gone->thread_gone.store(true);
    EXPECT_EQ(drain(g), (std::vector<float>{0.1f, 0.2f}));
}

TEST(SourceWrapper, TheLevelSettlesAtTwoOverPiForAFullScaleSineAndAtZeroForSilence) {
    float level = 0.0f;
    for (int i = 0; i < 200000; ++i) level = kl::next_level(level, std::sin(static_cast<float>(i) * 0.0628f));
    EXPECT_NEAR(level, 2.0 / M_PI, 0.005);
    for (int i = 0; i < 200000 && level != 0.0f; ++i) level = kl::next_level(level, 0.0f);
    EXPECT_EQ(level, 0.0f);  // not a subnormal remainder
    EXPECT_EQ(kl::next_level(0.5f, std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity())
        << "the handle, not the level, turns non-finite samples into 0";
}

TEST(DecodeAhead, ASeekWaitsAtMostItsLimitAndAThreadThatFailedEndsTheSound) {
    TempDir dir;
    const fs::path flac = encode(make_wav(dir / "a.wav", "3", 44100, 2, 16, "whitenoise", "vol 0.5"), Codec::Flac,
                                 dir / "a.flac");
    {
        auto real = kl::open_audio_source(flac);
        ASSERT_TRUE(real.ok()) << real.error();
        auto feed = feed_for(**real);
        auto thread = kl::DecodeAhead::start(std::make_unique<FaultySource>(std::move(real).value(), 1500ms, -1), feed, false);
        ASSERT_TRUE(thread.ok());
        ASSERT_TRUE((*thread)->wait_until_primed(5s));
        auto answer = (*thread)->seek(2.0, 200ms);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "Failed to receive seek acknowledgment: no answer within 200 ms");
        // The seek still lands once the slow source is done; the next one is answered.
        auto next = (*thread)->seek(1.0, 5000ms);
        ASSERT_TRUE(next.ok()) << next.error();
        EXPECT_NEAR(*next, 1.0, 4096 / 44100.0);
    }
    {
        auto real = kl::open_audio_source(flac);
        ASSERT_TRUE(real.ok());
        auto feed = feed_for(**real);
        auto thread = kl::DecodeAhead::start(std::make_unique<FaultySource>(std::move(real).value(), 0ms, 3), feed, false);
        ASSERT_TRUE(thread.ok());
        kl::SourceWrapper h(feed, std::make_shared<kl::AmplitudeCell>());
        // Three blocks of 4096 frames, then the decoder throws and the thread leaves: the
        // handle plays what was handed over (and silence while it waits), then ends.
        auto played = drain(h);
        EXPECT_TRUE(feed->thread_gone.load());
        size_t content = 0;
        for (size_t i = 0; i + 1 < played.size(); i += 2) content += played[i] != 0.0f || played[i + 1] != 0.0f;
        EXPECT_EQ(content, 3u * 4096u);
        EXPECT_EQ((*thread)->seek(1.0, 1000ms).error(),
                  "Failed to send seek command to background thread: sending on a closed channel");
    }
}

TEST(Transport, TheOutputThreadPlaysOnWhileACommandHoldsThePlayersLocks) {
    TempDir dir;
    const fs::path flac = encode(make_wav(dir / "a.wav", "3", 44100, 2, 16, "whitenoise", "vol 0.5"), Codec::Flac,
                                 dir / "a.flac");
    kl::AudioPlayerState player;
    player.sink->sink = new kl::PlaybackSink({44100, 2});  // rendered by this test, never by a device
    auto duration = kl::play_file(player, flac);
    ASSERT_TRUE(duration.ok()) << duration.error();
    EXPECT_DOUBLE_EQ(*duration, 3.0);

    // A command thread takes both locks, in the player's order, and keeps them.
    std::promise<void> locked, release;
    std::thread command([&] {
        std::lock_guard sink_lock(player.sink->mutex);
        std::lock_guard source_lock(player.active_source->mutex);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    // Less than the quarter second the play waits to have decoded before it answers.
    constexpr size_t kFrames = 8192;
    auto rendered = std::async(std::launch::async, [&] {
        std::vector<float> out(kFrames * 2);
        player.sink->sink->render(out.data(), kFrames);
        return out;
    });
    const bool in_time = rendered.wait_for(20s) == std::future_status::ready;
    release.set_value();
    command.join();
    ASSERT_TRUE(in_time) << "the output thread waited for a command's lock";
    auto ref = ffmpeg_decode_f32(flac);
    PlayedContent pc = match_content(rendered.get(), ref, 2);
    ASSERT_EQ(pc.segments.size(), 1u);
    EXPECT_EQ(pc.segments[0].ref_start, 0u);
    EXPECT_EQ(pc.segments[0].length, kFrames * 2);
    EXPECT_EQ(pc.inserted_silence_frames, 0u);
}
