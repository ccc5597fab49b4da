// The playback sink: sequencing, format conversion, volume, pause, stop and clear.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/audio_output.h"

namespace {

// Interleaved samples from a list, then the end.
class ListSource : public kl::PlaybackSource {
public:
    // The source yields its list in order, then nullopt for every later call.
    ListSource(std::vector<float> s, uint16_t ch, uint32_t rate) : s_(std::move(s)), ch_(ch), rate_(rate) {}
    std::optional<float> next_sample() override {
        // Counted before the end check, so calls past the end count too; the pause case relies on
        // this to see any poll at all.
        ++asked;
        if (i_ >= s_.size()) return std::nullopt;
        return s_[i_++];
    }
    uint16_t channels() override { return ch_; }
    uint32_t sample_rate() override { return rate_; }
    std::atomic<int> asked{0};

private:
    std::vector<float> s_;
    size_t i_ = 0;
    uint16_t ch_;
    uint32_t rate_;
};

std::vector<float> render(kl::PlaybackSink& sink, size_t frames, uint16_t channels) {
    // Pre-filled with -9 so any sample the sink leaves unwritten fails the comparison instead of
    // passing as silence.
    std::vector<float> out(frames * channels, -9.0f);
    sink.render(out.data(), frames);
    return out;
}

TEST(PlaybackSink, PlaysSoundsInTurnAndConvertsTheirFormat) {
    kl::PlaybackSink sink({44100, 2});
    sink.append(std::make_shared<ListSource>(std::vector<float>{0.5f, -0.5f}, 1, 44100));           // mono
    sink.append(std::make_shared<ListSource>(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, 2, 44100));  // stereo
    EXPECT_EQ(sink.len(), 2u);
    auto out = render(sink, 6, 2);
    // The mono frames 0.5 and -0.5 each fill both channels, the stereo frames pass through, and
    // the last two of the six frames are silence once both sounds are used up.
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f, 0.1f, 0.2f, 0.3f, 0.4f, 0.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(sink.len(), 0u);

    // Half the device rate: every source frame lasts two device frames, interpolated.
    kl::PlaybackSink mono_out({44100, 1});
    // Two stereo frames (0,1) and (1,0) each average to 0.5, so every interpolated device frame
    // between them is 0.5 too.
    mono_out.append(std::make_shared<ListSource>(std::vector<float>{0.0f, 1.0f, 1.0f, 0.0f}, 2, 22050));
    auto slow = render(mono_out, 4, 1);
    EXPECT_FLOAT_EQ(slow[0], 0.5f);  // stereo averaged to mono
    EXPECT_FLOAT_EQ(slow[1], 0.5f);
    EXPECT_FLOAT_EQ(slow[2], 0.5f);
}

TEST(PlaybackSink, VolumePauseAndStop) {
    kl::PlaybackSink sink({48000, 1});
    auto src = std::make_shared<ListSource>(std::vector<float>(100, 0.5f), 1, 48000);
    sink.append(src);
    sink.set_volume(0.5f);
    auto out = render(sink, 2, 1);
    // Each 0.5 sample times volume 0.5 gives 0.25.
    EXPECT_EQ(out, (std::vector<float>{0.25f, 0.25f}));

    sink.pause();
    int asked = src->asked;
    // Paused output is silence, not the sound's next samples.
    EXPECT_EQ(render(sink, 4, 1), std::vector<float>(4, 0.0f));
    EXPECT_EQ(src->asked, asked);  // a paused sink asks its sounds for nothing
    sink.play();

    sink.stop();
    // After stop the queue is empty and the output is silence.
    EXPECT_EQ(render(sink, 2, 1), std::vector<float>(2, 0.0f));
    EXPECT_EQ(sink.len(), 0u);
    sink.append(std::make_shared<ListSource>(std::vector<float>{0.8f}, 1, 48000));  // lifts the stop
    // 0.8 times 0.4 only holds because the 0.5 volume set before the stop is still in force.
    EXPECT_FLOAT_EQ(render(sink, 1, 1)[0], 0.4f);
}

TEST(PlaybackSink, ClearWaitsForTheOutputThreadAndLeavesThePauseOn) {
    kl::PlaybackSink sink({44100, 2});
    // A source of 2^20 samples that cannot run out while the output thread renders, so clear has
    // to drop a sound still playing.
    sink.append(std::make_shared<ListSource>(std::vector<float>(1 << 20, 0.1f), 2, 44100));
    std::atomic<bool> running{true};
    std::thread output([&] {
        std::vector<float> buf(512 * 2);
        while (running) {
            sink.render(buf.data(), 512);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Called while the other thread is inside render; both checks follow the return directly, with
    // that thread still running.
    sink.clear();
    EXPECT_EQ(sink.len(), 0u);
    EXPECT_TRUE(sink.is_paused());
    running = false;
    output.join();
}

TEST(AudioOutput, OpensThroughTheConfiguredDriver) {
    // SDL's dummy driver plays in real time without a sound card.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    auto out = kl::open_audio_output();
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_GT((*out)->format.sample_rate, 0u);
    EXPECT_GT((*out)->format.channels, 0u);
    // Binds a sink to the opened device; a fresh sink holds no sounds.
    auto sink = kl::attach_playback_sink(**out);
    ASSERT_TRUE(sink.ok()) << sink.error();
    EXPECT_EQ((*sink)->len(), 0u);
}

}  // namespace
