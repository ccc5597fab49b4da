// Scan benchmark: for each storage profile, a cold deep scan (empty cache), a warm rescan
// (full cache) and FFmpeg's libraries alone decoding the same files on the same number of
// threads. Prints one line per profile, then the ratios. Prints figures; it is not a test.
//
//   bench-scan [FOLDER]
//
// Without a folder it generates one (needs sox and lame on the PATH): 28 FLAC songs of
// three minutes and 12 MP3 encodings of the first twelve, so the comparison finds groups.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <sqlite3.h>

#include "analysis/fingerprint.h"
#include "analysis/preprocess.h"
#include "api/app.h"
#include "api/scan_events.h"
#include "bench/bench_usage.h"
#include "platform/storage_profile.h"
#include "platform/system_info.h"
#include "scan/driver.h"
#include "scan/fingerprint_stage.h"
#include "store/database.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs the commands, up to `parallel` at once; false when one fails.
bool run_all(const std::vector<std::vector<std::string>>& commands, size_t parallel) {
    size_t next = 0, running = 0;
    bool ok = true;
    while (next < commands.size() || running > 0) {
        while (running < parallel && next < commands.size()) {
            std::vector<char*> argv;
            for (const auto& a : commands[next]) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            pid_t pid;
            if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
            ++next;
            ++running;
        }
        int status = 0;
        if (wait(&status) < 0) return false;
        --running;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    }
    return ok;
}

// A phrase of 36 plucked notes drawn from a scale; different seeds give unrelated songs.
std::vector<std::string> phrase_command(const fs::path& out, unsigned seed) {
    static const char* scale[] = {"C3", "D3", "E3", "G3", "A3", "C4", "D4", "E4", "G4", "A4", "C5", "B3", "F3", "F4"};
    std::mt19937 rng(seed);
    std::vector<std::string> cmd{"sox", "-R", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", out.string()};
    for (int i = 0; i < 36; ++i) {
        if (i) cmd.push_back(":");
        cmd.insert(cmd.end(), {"synth", std::to_string(0.2 + 0.05 * (rng() % 5)), "pluck", scale[rng() % 14]});
    }
    return cmd;
}

// A three-minute song: the phrase repeated, with a tremolo of its own rate.
std::vector<std::string> song_command(const fs::path& phrase, const fs::path& out, unsigned seed) {
    return {"sox", "-R", "-D", phrase.string(), "-b", "16", out.string(), "repeat", "30", "tremolo",
            std::to_string(2 + seed % 5), "30", "trim", "0", "180"};
}

bool generate_folder(const fs::path& dir, const fs::path& scratch) {
    fs::create_directories(dir);
    fs::create_directories(scratch);
    const size_t parallel = std::max<size_t>(1, kl::processor_count());
    std::vector<std::vector<std::string>> phrases, songs, mp3s;
    auto name = [](const char* fmt, unsigned i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, fmt, i);
        return std::string(buf);
    };
    for (unsigned i = 0; i < 28; ++i) {
        const fs::path phrase = scratch / name("phrase%02u.wav", i);
        phrases.push_back(phrase_command(phrase, 1000 + i));
        songs.push_back(song_command(phrase, dir / name("song%02u.flac", i), i));
        if (i < 12) {
            const fs::path wav = scratch / name("song%02u.wav", i);
            songs.push_back(song_command(phrase, wav, i));
            mp3s.push_back({"lame", "--quiet", "-b", "128", wav.string(), (dir / name("song%02u.mp3", i)).string()});
        }
    }
    bool ok = run_all(phrases, parallel) && run_all(songs, parallel) && run_all(mp3s, parallel);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return ok;
}

// FFmpeg alone: open, decode every packet of the first audio stream, convert nothing.
uint64_t ffmpeg_decode(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return 0;
    uint64_t samples = 0;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int si = -1;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) si = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (si >= 0) {
        const AVCodec* codec = avcodec_find_decoder(fmt->streams[si]->codecpar->codec_id);
        ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (ctx && avcodec_parameters_to_context(ctx, fmt->streams[si]->codecpar) >= 0) {
            ctx->thread_count = 1;
            if (avcodec_open2(ctx, codec, nullptr) >= 0) {
                auto drain = [&] {
                    while (avcodec_receive_frame(ctx, frame) == 0) {
                        samples += static_cast<uint64_t>(frame->nb_samples);
                        av_frame_unref(frame);
                    }
                };
                while (av_read_frame(fmt, pkt) >= 0) {
                    if (pkt->stream_index == si && avcodec_send_packet(ctx, pkt) >= 0) drain();
                    av_packet_unref(pkt);
                }
                avcodec_send_packet(ctx, nullptr);
                drain();
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return samples;
}

// The files decoded by `threads` threads taking them largest first, as the workers do.
double decode_alone(std::vector<std::string> files, uint64_t threads) {
    std::stable_sort(files.begin(), files.end(),
                     [](const std::string& a, const std::string& b) { return fs::file_size(a) > fs::file_size(b); });
    std::atomic<size_t> next{0};
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (uint64_t k = 0; k < std::max<uint64_t>(threads, 1); ++k) {
        pool.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < files.size();) ffmpeg_decode(files[i]);
        });
    }
    for (auto& t : pool) t.join();
    return seconds_since(t0);
}

kl::ScanSettings default_settings() {
    kl::ScanSettings s;
    s.similarity_threshold = 20;
    s.min_matching_tokens = 10;
    s.max_duration_difference_pct = 5;
    s.min_duration_seconds = 10;
    s.max_duration_seconds = 3600;
    s.max_threads = 0;
    s.included_formats = {"mp3", "flac", "wav", "ape", "m4a", "aac", "ogg"};
    s.token_cap = 700;
    s.peaks_per_frame = 5;
    s.peak_min_magnitude = 0.0001f;
    s.silence_threshold = 0.001f;
    return s;
}

struct ScanFigures {
    double seconds = 0;
    size_t files = 0;
    size_t groups = 0;
};

ScanFigures timed_scan(kl::DbManager db, const fs::path& folder, const fs::path& desktop,
                       const kl::StorageProfile& profile) {
    static const kl::AppHandle app;  // no web view: events go nowhere
    kl::ScanInputs in{db,    {folder.string()}, default_settings(), std::make_shared<kl::ScanControl>(),
                      desktop, desktop / "data",  false, true, false, kl::scan_events_to(app), profile, 0};
    auto t0 = Clock::now();
    auto r = kl::run_scan(std::move(in));
    ScanFigures f;
    f.seconds = seconds_since(t0);
    if (r) {
        f.files = r->scanned_files.size();
        f.groups = r->duplicate_groups.size();
    }
    return f;
}

// An empty cache database, copied from a template made once (so the schema step has
// nothing to say after the first time).
kl::DbManager fresh_database(const fs::path& file) {
    const fs::path tmpl = file.string() + ".empty";
    auto open = [](const fs::path& f) {
        auto conn = std::make_shared<kl::LockedConnection>();
        auto h = kl::open_database_file(f);
        if (!h) {
            std::fprintf(stderr, "%s\n", h.error().c_str());
            std::exit(1);
        }
        conn->db = *h;
        if (auto s = kl::open_cache_database(*conn); !s) {
            std::fprintf(stderr, "%s\n", s.error().c_str());
            std::exit(1);
        }
        return conn;
    };
    if (!fs::exists(tmpl)) sqlite3_close(open(tmpl)->db);
    fs::copy_file(tmpl, file, fs::copy_options::overwrite_existing);
    return kl::DbManager{open(file)};
}

// The analysis signal and the fingerprint alone, on the same threads, for the breakdown.
std::pair<double, double> analysis_alone(std::vector<std::string> files, uint64_t threads) {
    std::stable_sort(files.begin(), files.end(),
                     [](const std::string& a, const std::string& b) { return fs::file_size(a) > fs::file_size(b); });
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> fp_ns{0};
    const kl::ScanSettings s = default_settings();
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (uint64_t k = 0; k < std::max<uint64_t>(threads, 1); ++k) {
        pool.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < files.size();) {
                auto a = kl::load_preprocessed_audio(files[i]);
                if (!a) continue;
                auto t = Clock::now();
                (void)kl::extract_fingerprint(a->samples, s.silence_threshold, s.peak_min_magnitude,
                                              s.peaks_per_frame, s.token_cap);
                fp_ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
            }
        });
    }
    for (auto& t : pool) t.join();
    return {seconds_since(t0), static_cast<double>(fp_ns.load()) / 1e9 / static_cast<double>(std::max<uint64_t>(threads, 1))};
}

}  // namespace

int main(int argc, char** argv) {
    if (answered_help(argc, argv, "bench-scan [FOLDER]")) return 0;
    av_log_set_level(AV_LOG_QUIET);
    char tmpl[] = "/tmp/bench-scan-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;
    fs::path folder;
    if (argc > 1) {
        folder = argv[1];
    } else {
        folder = work / "music";
        std::printf("generating %s (28 FLAC songs of 3 minutes, 12 MP3 copies)...\n", folder.c_str());
        std::fflush(stdout);
        if (!generate_folder(folder, work / "scratch")) {
            std::fprintf(stderr, "fixture generation failed (sox and lame are needed)\n");
            return 1;
        }
    }
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) files.push_back(e.path().string());
    }
    fs::create_directories(work / "Desktop");
    decode_alone(files, std::max<size_t>(1, kl::processor_count()));  // the files in the page cache first

    const size_t procs = kl::processor_count();
    struct Profile {
        const char* name;
        kl::StorageProfile profile;
    };
    const Profile profiles[] = {{"rotating", kl::storage_profile_for(true, procs)},
                                {"solid-state", kl::storage_profile_for(false, procs)}};
    std::vector<std::string> ratios;
    for (const auto& p : profiles) {
        const uint64_t threads = kl::fingerprint_worker_count(p.profile, 0);
        // Cold: best of two runs, each on an empty cache; warm: best of three on the full one.
        ScanFigures cold{1e300, 0, 0}, warm{1e300, 0, 0};
        kl::DbManager db;
        for (int i = 0; i < 2; ++i) {
            db = fresh_database(work / "cache.db");
            ScanFigures f = timed_scan(db, folder, work / "Desktop", p.profile);
            if (f.seconds < cold.seconds) cold = f;
        }
        for (int i = 0; i < 3; ++i) {
            ScanFigures f = timed_scan(db, folder, work / "Desktop", p.profile);
            if (f.seconds < warm.seconds) warm = f;
        }
        double decode = std::min(decode_alone(files, threads), decode_alone(files, threads));
        std::printf("scan profile=%s threads=%llu files=%zu cold_s=%.3f warm_s=%.3f decode_s=%.3f\n", p.name,
                    static_cast<unsigned long long>(threads), cold.files, cold.seconds, warm.seconds, decode);
        auto [analysis, fingerprint] = analysis_alone(files, threads);
        std::fprintf(stderr,
                     "  groups cold=%zu warm=%zu; analysis signal and fingerprint alone %.3f s (fingerprint %.3f s "
                     "of it per thread); the rescan includes the fixed 0.150 s pause before comparing\n",
                     cold.groups, warm.groups, analysis, fingerprint);
        std::fflush(stdout);
        char line[160];
        std::snprintf(line, sizeof line, "ratio profile=%s cold/decode=%.2f warm/cold=%.4f", p.name,
                      cold.seconds / decode, warm.seconds / cold.seconds);
        ratios.push_back(line);
    }
    for (const auto& r : ratios) std::printf("%s\n", r.c_str());
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
