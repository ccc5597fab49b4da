// Player benchmark, through the real set-up and command table with SDL's dummy driver
// (which calls back in real time, like a device). Prints figures; it is not a test.
//
//   bench-player
//
// - play latency: from the play_audio_native request to the first sample taken by the
//   output thread, for each format (10-second files) and for 60-minute files;
// - replacement: a second play while the first plays, request to its first sample;
// - steadiness: while a deep scan runs on every core (and, for comparison, while nothing
//   else runs), the mean and longest time between two refills of the output by the
//   playback thread, the frames of silence the player had to give because its ring ran
//   dry, and the lowest the ring's reserve fell.
//
// Needs sox, flac, lame, ffmpeg and jmac on the PATH; generates everything in /tmp.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/command_table.h"
#include "api/setup.h"
#include "bench/bench_database.h"
#include "bench/bench_usage.h"
#include "platform/storage_profile.h"
#include "platform/system_info.h"
#include "player/player_state.h"
#include "scan/driver.h"
#include "store/database.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool sh(const std::string& command) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the commands at once and waits for all of them.
bool sh_all(const std::vector<std::string>& commands) {
    std::vector<std::future<bool>> runs;
    for (const auto& c : commands) runs.push_back(std::async(std::launch::async, [c] { return sh(c); }));
    bool ok = true;
    for (auto& r : runs) ok = r.get() && ok;
    return ok;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

class NoEvents : public kl::EventSink {
public:
    bool emit(std::string_view, std::string) override { return true; }
};

// One command through the table, waiting for its answer.
kl::Result<kl::Answer> invoke(kl::AppHandle& app, const std::string& name, kl::Json args) {
    auto answer = std::make_shared<std::promise<kl::Result<kl::Answer>>>();
    auto fut = answer->get_future();
    kl::invoke_handler(kl::Invocation{name, std::move(args), [answer](kl::Result<kl::Answer> r) { answer->set_value(std::move(r)); }},
                       app);
    return fut.get();
}

struct PlayTiming {
    double answer_ms = -1;
    double first_sample_ms = -1;
};

// Plays `file` and waits until the output thread has taken its first sample.
PlayTiming timed_play(kl::AppHandle& app, kl::AudioPlayerState& player, const fs::path& file) {
    PlayTiming t;
    const int64_t t0 = now_ns();
    auto r = invoke(app, "play_audio_native", {{"filePath", file.string()}});
    t.answer_ms = static_cast<double>(now_ns() - t0) / 1e6;
    if (!r) {
        std::fprintf(stderr, "play %s: %s\n", file.c_str(), r.error().c_str());
        return t;
    }
    for (int i = 0; i < 5000; ++i) {
        int64_t first = 0;
        {
            std::lock_guard lock(player.active_source->mutex);
            first = player.active_source->source->feed().first_frame_ns.load();
        }
        if (first != 0) {
            t.first_sample_ms = static_cast<double>(first - t0) / 1e6;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void print_latency(const char* label, kl::AppHandle& app, kl::AudioPlayerState& player, const fs::path& file, int runs) {
    std::vector<double> answer, first;
    for (int i = 0; i < runs; ++i) {
        PlayTiming t = timed_play(app, player, file);
        answer.push_back(t.answer_ms);
        first.push_back(t.first_sample_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    std::printf("play %-14s first_sample_ms median=%7.1f max=%7.1f   answer_ms median=%7.1f\n", label, median(first),
                *std::max_element(first.begin(), first.end()), median(answer));
    std::fflush(stdout);
}

kl::ScanSettings scan_settings(uint64_t threads) {
    kl::ScanSettings s;
    s.similarity_threshold = 20;
    s.min_matching_tokens = 10;
    s.max_duration_difference_pct = 5;
    s.min_duration_seconds = 1;
    s.max_duration_seconds = 3600;
    s.max_threads = threads;
    s.included_formats = {"flac", "mp3"};
    s.token_cap = 700;
    s.peaks_per_frame = 5;
    s.peak_min_magnitude = 0.0001f;
    s.silence_threshold = 0.001f;
    return s;
}

struct Steadiness {
    double seconds = 0;
    double longest_gap_ms = 0;
    uint64_t underrun_frames = 0;
    double lowest_reserve_ms = 1e9;
    uint64_t renders = 0;
};

// Watches the output and the ring of the registered source while `busy` runs.
Steadiness watch(kl::AudioPlayerState& player, const std::function<void()>& busy) {
    Steadiness s;
    kl::PlaybackSink& sink = *player.sink->sink;
    const kl::PlaybackFeed* feed;
    {
        std::lock_guard lock(player.active_source->mutex);
        feed = &player.active_source->source->feed();
    }
    const uint64_t underruns_before = feed->underrun_frames.load();
    (void)sink.take_render_stats();
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done.load()) {
            const double reserve = static_cast<double>(feed->ring.fill() / feed->channels) * 1000.0 / feed->sample_rate;
            s.lowest_reserve_ms = std::min(s.lowest_reserve_ms, reserve);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto t0 = Clock::now();
    busy();
    s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    done.store(true);
    sampler.join();
    auto stats = sink.take_render_stats();
    s.longest_gap_ms = static_cast<double>(stats.longest_gap_ns) / 1e6;
    s.renders = stats.renders;
    s.underrun_frames = feed->underrun_frames.load() - underruns_before;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (answered_help(argc, argv, "bench-player")) return 0;
    char tmpl[] = "/tmp/bench-player-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;
    setenv("HOME", work.c_str(), 1);
    setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);

    std::printf("generating fixtures in %s (10-second files, 60-minute FLAC, MP3 and APE, a scan folder)...\n",
                work.c_str());
    std::fflush(stdout);
    const fs::path w10 = work / "ten.wav", w60 = work / "sixty.wav", w10m = work / "tenmin.wav";
    const std::string noise = " synth 10 pinknoise vol 0.4";
    bool ok = sh("sox -R -D -r 44100 -c 2 -n -b 16 -e signed-integer -t wavpcm " + q(w10) + noise) &&
              sh("sox -R -D -r 44100 -c 2 -n -b 24 -e signed-integer -t wavpcm " + q(work / "ten24.wav") + noise) &&
              sh("sox -R -D -r 44100 -c 2 -n -b 16 -e signed-integer -t wavpcm " + q(w60) +
                 " synth 3600 pinknoise vol 0.4") &&
              sh("sox " + q(w60) + " " + q(w10m) + " trim 0 600");
    const fs::path music = work / "music";
    fs::create_directories(music);
    std::vector<std::string> jobs = {
        "flac -s -f -o " + q(work / "ten.flac") + " " + q(w10),
        "lame --quiet -b 192 " + q(w10) + " " + q(work / "ten.mp3"),
        "ffmpeg -nostdin -v error -y -i " + q(w10) + " -c:a aac -b:a 192k " + q(work / "ten.m4a"),
        "oggenc -Q -q 5 -o " + q(work / "ten.ogg") + " " + q(w10),
        "cp " + q(w10) + " " + q(work / "ten-copy.wav"),
        "jmac c2 " + q(w10) + " " + q(work / "ten.ape") + " >/dev/null 2>&1",
        "jmac c2 " + q(work / "ten24.wav") + " " + q(work / "ten24.ape") + " >/dev/null 2>&1",
        "flac -s -f -o " + q(work / "sixty.flac") + " " + q(w60),
        "jmac c2 " + q(w60) + " " + q(work / "sixty.ape") + " >/dev/null 2>&1",
        // Six copies of a ten-minute MP3 joined into one stream with its own header.
        "lame --quiet -b 192 " + q(w10m) + " " + q(work / "tenmin.mp3") + " && for i in 1 2 3 4 5 6; do echo \"file '" +
            (work / "tenmin.mp3").string() + "'\"; done > " + q(work / "list.txt") +
            " && ffmpeg -nostdin -v error -y -f concat -safe 0 -i " + q(work / "list.txt") + " -c copy " +
            q(work / "sixty.mp3"),
    };
    for (int i = 0; i < 24; ++i) {
        jobs.push_back("sox -R -D -r 44100 -c 2 -n -b 16 " + q(music / ("song" + std::to_string(i) + ".flac")) +
                       " synth 120 pinknoise vol 0." + std::to_string(2 + i % 6));
    }
    ok = ok && sh_all(jobs);
    if (!ok) {
        std::fprintf(stderr, "fixture generation failed (sox, flac, lame, oggenc, ffmpeg and jmac are needed)\n");
        return 1;
    }
    fs::remove(w60);
    fs::remove(w10m);

    static NoEvents events;
    static kl::AppHandle app;
    app.events = &events;
    if (auto s = kl::setup_app(app); !s) {
        std::fprintf(stderr, "set-up failed: %s\n", s.error().c_str());
        return 1;
    }
    kl::AudioPlayerState& player = *app.states.get<kl::AudioPlayerState>();

    // The first play warms the libraries up.
    (void)timed_play(app, player, work / "ten.flac");
    const struct {
        const char* label;
        const char* file;
    } formats[] = {{"mp3", "ten.mp3"},   {"flac", "ten.flac"}, {"m4a", "ten.m4a"},    {"ogg", "ten.ogg"},
                   {"wav", "ten-copy.wav"}, {"ape 16-bit", "ten.ape"}, {"ape 24-bit", "ten24.ape"},
                   {"60-min flac", "sixty.flac"}, {"60-min mp3", "sixty.mp3"}, {"60-min ape", "sixty.ape"}};
    for (const auto& f : formats) print_latency(f.label, app, player, work / f.file, 7);

    // A second play while the first one plays.
    std::vector<double> replace;
    for (int i = 0; i < 7; ++i) {
        (void)timed_play(app, player, work / "ten.mp3");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        replace.push_back(timed_play(app, player, work / "ten.flac").first_sample_ms);
    }
    std::printf("replace a playing file: request to the new file's first sample median=%.1f ms max=%.1f ms\n",
                median(replace), *std::max_element(replace.begin(), replace.end()));

    // Steadiness, first alone and then with a deep scan on every core.
    const size_t cores = std::max<size_t>(kl::processor_count(), 1);
    (void)timed_play(app, player, work / "sixty.flac");
    Steadiness idle = watch(player, [] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
    double scan_seconds = 0;
    Steadiness loaded = watch(player, [&] {
        kl::ScanInputs in{kl::DbManager{open_bench_database(work / "cache.db")}, {music.string()}, scan_settings(cores),
                          std::make_shared<kl::ScanControl>(), work / "Desktop", work / "data", false, true, false,
                          nullptr, kl::storage_profile_for(false, cores), 0, nullptr};
        fs::create_directories(work / "Desktop");
        const auto t0 = Clock::now();
        auto r = kl::run_scan(std::move(in));
        scan_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!r) std::fprintf(stderr, "scan failed: %s\n", r.error().c_str());
    });
    auto line = [&](const char* label, const Steadiness& s) {
        const double mean_ms = s.renders ? s.seconds * 1000.0 / static_cast<double>(s.renders) : 0.0;
        std::printf("output %-34s refills=%-5llu mean_gap_ms=%5.1f longest_gap_ms=%5.1f underrun_frames=%llu "
                    "lowest_reserve_ms=%.0f\n",
                    label, static_cast<unsigned long long>(s.renders), mean_ms, s.longest_gap_ms,
                    static_cast<unsigned long long>(s.underrun_frames), s.lowest_reserve_ms);
    };
    line("idle (3 s)", idle);
    char label[96];
    std::snprintf(label, sizeof label, "deep scan, %zu workers (%.1f s)", cores, scan_seconds);
    line(label, loaded);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(work, ec);
    _exit(0);  // decode-ahead threads may still run
}
