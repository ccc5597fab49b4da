// Scan benchmark: for each storage profile, a cold deep scan (empty cache), a warm rescan
// (full cache) and FFmpeg's libraries alone decoding the same files on the same number of
// threads. Prints, per profile, the scans' wall and CPU seconds, the wall seconds of each
// stage with the fingerprint workers' busy share, the groups, and then the ratios; first,
// the peak memory of kl-invoke scanning a folder of decode bombs. Then, per profile, quick
// scans alone (exact pass, no fingerprints): the exact pass, the member details and the
// whole, on an empty cache and again on the cache the first left, with a digest of the
// answer. Prints figures; it is not a test.
//
//   bench-scan [--profile rotating|solid-state|both|none] [--runs N] [--no-bombs] [--quick-only] [FOLDER]
//
// --quick-only runs the quick scans alone. Without a folder the deep scans use a generated
// one, made on the first run and kept for the next ones (in $KL_BENCH_CACHE, else
// /var/tmp; needs sox, flac, lame, oggenc, ffmpeg, jmac): 40 songs of 2 to 7 minutes, each
// in four of MP3, FLAC, M4A, Ogg, WAV and Monkey's Audio (the fourth copy starting a second
// later), so the comparison finds 40 groups of four; the quick scans use the generated
// library of bench_quick_library.h (21 exact groups among 167 files). With a folder both
// use it.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "api/scan_codecs.h"
#include "api/scan_events.h"
#include "bench/bench_database.h"
#include "bench/bench_quick_library.h"
#include "bench/bench_shell.h"
#include "bench/bench_usage.h"
#include "platform/storage_profile.h"
#include "platform/system_info.h"
#include "scan/driver.h"
#include "scan/fingerprint_stage.h"
#include "scan/scan_log.h"
#include "store/database.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds of this process (every thread), user and system.
double cpu_seconds() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU seconds of one measured run.
struct Timed {
    double wall = 1e300;
    double cpu = 0;
};

template <class F>
Timed timed(F&& f) {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    f();
    return Timed{seconds_since(t0), cpu_seconds() - c0};
}

// ---- the generated folder ----

constexpr unsigned kSongs = 40;
const char* const kFormats[] = {"mp3", "flac", "m4a", "ogg", "wav", "ape"};

// The length of song i: 2 to 7 minutes, spread over the songs.
unsigned song_seconds(unsigned i) { return 120 + (i * 131) % 301; }

// One shell script per song: a phrase of 36 plucked notes drawn from a scale (different
// seeds give unrelated songs), repeated with a tremolo of its own rate to the song's
// length, then encoded into four formats; the fourth copy starts a second later.
std::string song_script(const fs::path& dir, const fs::path& scratch, unsigned i) {
    static const char* scale[] = {"C3", "D3", "E3", "G3", "A3", "C4", "D4", "E4", "G4", "A4", "C5", "B3", "F3", "F4"};
    std::mt19937 rng(1000 + i);
    char name[32];
    std::snprintf(name, sizeof name, "song%02u", i);
    const fs::path phrase = scratch / (std::string(name) + "-phrase.wav");
    const fs::path wav = scratch / (std::string(name) + ".wav");
    const fs::path late = scratch / (std::string(name) + "-late.wav");
    std::string s = "set -e; sox -R -D -n -r 44100 -c 2 -b 16 " + quoted(phrase);
    for (int n = 0; n < 36; ++n) {
        if (n) s += " :";
        s += " synth " + std::to_string(0.2 + 0.05 * (rng() % 5)) + " pluck " + scale[rng() % 14];
    }
    s += "; sox -R -D " + quoted(phrase) + " -b 16 -t wavpcm " + quoted(wav) + " repeat 50 tremolo " +
         std::to_string(2 + i % 5) + " 30 trim 0 " + std::to_string(song_seconds(i));
    s += "; sox -R -D " + quoted(wav) + " -t wavpcm " + quoted(late) + " trim 1";
    for (unsigned k = 0; k < 4; ++k) {
        const std::string fmt = kFormats[(i + k) % 6];
        const fs::path in = k == 3 ? late : wav;
        const fs::path out = dir / fmt / (std::string(name) + "-" + std::to_string(k) + "." + fmt);
        s += "; ";
        if (fmt == "mp3") s += "lame --quiet -b " + std::to_string(128 + 64 * (i % 3)) + " " + quoted(in) + " " + quoted(out);
        else if (fmt == "flac") s += "flac -s -f -o " + quoted(out) + " " + quoted(in);
        else if (fmt == "m4a") s += "ffmpeg -loglevel error -y -i " + quoted(in) + " -c:a aac -b:a 160k " + quoted(out);
        else if (fmt == "ogg") s += "oggenc -Q -q 4 -o " + quoted(out) + " " + quoted(in);
        else if (fmt == "wav") s += "cp " + quoted(in) + " " + quoted(out);
        else s += "jmac c2 " + quoted(in) + " " + quoted(out) + " >/dev/null 2>&1";
    }
    s += "; rm -f " + quoted(phrase) + " " + quoted(wav) + " " + quoted(late);
    return s;
}

// The generated folder, made once and kept: a folder without its completion mark is made again.
std::optional<fs::path> generated_folder() {
    const char* base = std::getenv("KL_BENCH_CACHE");
    const fs::path root = fs::path(base && *base ? base : "/var/tmp") / "kestralune-bench-scan-v2";
    const fs::path dir = root / "music", mark = root / "complete";
    if (fs::exists(mark)) return dir;
    std::printf("generating %s (%u songs of 2 to 7 minutes, four copies each in mixed formats)...\n", dir.c_str(),
                kSongs);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(root, ec);
    for (const char* f : kFormats) fs::create_directories(dir / f);
    const fs::path scratch = root / "scratch";
    fs::create_directories(scratch);
    std::vector<std::vector<std::string>> scripts;
    for (unsigned i = 0; i < kSongs; ++i) scripts.push_back({"sh", "-c", song_script(dir, scratch, i)});
    if (!run_all(scripts, std::max<size_t>(1, kl::processor_count()))) return std::nullopt;
    fs::remove_all(scratch, ec);
    std::ofstream(mark) << "done\n";
    return dir;
}

// ---- FFmpeg alone ----

// Open, decode every packet of the first audio stream, convert nothing.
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

// `work` for every file on `threads` threads taking them largest first, as the workers do.
void on_threads(std::vector<std::string> files, uint64_t threads, const std::function<void(const std::string&)>& work) {
    std::stable_sort(files.begin(), files.end(),
                     [](const std::string& a, const std::string& b) { return fs::file_size(a) > fs::file_size(b); });
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (uint64_t k = 0; k < std::max<uint64_t>(threads, 1); ++k) {
        pool.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < files.size();) work(files[i]);
        });
    }
    for (auto& t : pool) t.join();
}

// ---- scans ----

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

uint64_t fnv(uint64_t h, const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return (h ^ 0xFF) * 1099511628211ull;
}

struct ScanFigures {
    Timed time;
    kl::ScanStageTimes stages;
    double log = 0;  // writing the JSON scan log
    size_t files = 0;
    size_t groups = 0;
    size_t members = 0;
    uint64_t membership = 0;  // digest of the groups as sets of paths
    uint64_t ordered = 0;     // digest of the groups as listed: pivots, member order, similarities
};

ScanFigures timed_scan(kl::DbManager db, const fs::path& folder, const fs::path& desktop,
                       const kl::StorageProfile& profile) {
    static const kl::AppHandle app;  // no web view: events go nowhere
    auto times = std::make_shared<kl::ScanStageTimes>();
    kl::ScanInputs in{db,      {folder.string()}, default_settings(), std::make_shared<kl::ScanControl>(),
                      desktop, desktop / "data",  false,  true, false, kl::scan_events_to(app), profile, 0, times};
    ScanFigures f;
    std::optional<kl::Result<kl::ScanResult>> r;
    f.time = timed([&] {
        r.emplace(kl::run_scan(std::move(in)));
        const auto t0 = Clock::now();
        if (r->ok()) (void)kl::write_scan_log(r->value().duplicate_groups, desktop);
        f.log = seconds_since(t0);
    });
    f.stages = *times;
    if (r->ok()) {
        f.files = r->value().scanned_files.size();
        f.groups = r->value().duplicate_groups.size();
        std::vector<std::string> sets;
        uint64_t ordered = 14695981039346656037ull;
        for (const auto& g : r->value().duplicate_groups) {
            std::vector<std::string> paths;
            for (const auto& m : g.files) {
                paths.push_back(m.file_path);
                ordered = fnv(ordered, m.file_path + "|" + std::to_string(m.similarity_to_pivot));
            }
            ordered = fnv(ordered, "/");
            f.members += paths.size();
            std::sort(paths.begin(), paths.end());
            std::string joined;
            for (const auto& p : paths) joined += p + "\n";
            sets.push_back(joined);
        }
        std::sort(sets.begin(), sets.end());
        uint64_t h = 14695981039346656037ull;
        for (const auto& s : sets) h = fnv(h, s);
        f.membership = h;
        f.ordered = ordered;
    }
    return f;
}

// An empty cache database, copied from a template made once (so the schema step has
// nothing to say after the first time).
kl::DbManager fresh_database(const fs::path& file) {
    const fs::path tmpl = file.string() + ".empty";
    if (!fs::exists(tmpl)) sqlite3_close(open_bench_database(tmpl)->db);
    fs::copy_file(tmpl, file, fs::copy_options::overwrite_existing);
    return kl::DbManager{open_bench_database(file)};
}

void print_stages(const char* profile, const char* run, const ScanFigures& f) {
    const kl::ScanStageTimes& s = f.stages;
    std::printf("  stages %s %s: walk=%.3f exact=%.3f fingerprint=%.3f pause=%.3f grouping=%.3f records=%.3f "
                "details=%.3f log=%.3f busy_share=%.3f (workers=%llu busy=%.3f s)\n",
                profile, run, s.walk, s.exact_pass, s.fingerprint, s.pause, s.grouping, s.records, s.member_details,
                f.log, s.busy_share(), static_cast<unsigned long long>(s.workers), s.worker_busy);
}

// ---- quick scans ----

struct QuickFigures {
    Timed time;
    kl::ScanStageTimes stages;
    size_t files = 0;
    size_t groups = 0;
    size_t members = 0;
    uint64_t answer = 0;  // digest of the answer's JSON, the files-per-minute figure left out
};

QuickFigures timed_quick_scan(kl::DbManager db, const fs::path& folder, const fs::path& desktop,
                              const kl::StorageProfile& profile) {
    static const kl::AppHandle app;  // no web view: events go nowhere
    auto times = std::make_shared<kl::ScanStageTimes>();
    kl::ScanInputs in{db,      {folder.string()}, default_settings(), std::make_shared<kl::ScanControl>(),
                      desktop, desktop / "data",  true,   false, false, kl::scan_events_to(app), profile, 0, times};
    QuickFigures f;
    std::optional<kl::Result<kl::ScanResult>> r;
    f.time = timed([&] { r.emplace(kl::run_scan(std::move(in))); });
    f.stages = *times;
    if (r->ok()) {
        kl::ScanResult& res = r->value();
        f.files = res.scanned_files.size();
        f.groups = res.duplicate_groups.size();
        for (const auto& g : res.duplicate_groups) f.members += g.files.size();
        res.execution_velocity = 0;
        f.answer = fnv(14695981039346656037ull, kl::scan_result_json(res));
    }
    return f;
}

void print_quick(const char* profile, const char* run, const QuickFigures& f) {
    const kl::ScanStageTimes& s = f.stages;
    std::printf("  quick %s %s: whole_s=%.3f cpu_s=%.3f walk=%.3f exact=%.3f records=%.3f details=%.3f "
                "(files=%zu groups=%zu members=%zu answer %016llx)\n",
                profile, run, f.time.wall, f.time.cpu, s.walk, s.exact_pass, s.records, s.member_details, f.files,
                f.groups, f.members, static_cast<unsigned long long>(f.answer));
}

// Quick scans alone: best of `runs` on an empty cache, then best of three on the cache the
// first ones left (its rows carry no fingerprint, so they serve no member).
void quick_scans(const char* name, const kl::StorageProfile& profile, const fs::path& folder, const fs::path& work,
                 int runs) {
    QuickFigures cold, warm;
    kl::DbManager db;
    for (int i = 0; i < runs; ++i) {
        db = fresh_database(work / "quick-cache.db");
        QuickFigures f = timed_quick_scan(db, folder, work / "Desktop", profile);
        if (f.time.wall < cold.time.wall) cold = f;
    }
    for (int i = 0; i < 3; ++i) {
        QuickFigures f = timed_quick_scan(db, folder, work / "Desktop", profile);
        if (f.time.wall < warm.time.wall) warm = f;
    }
    std::printf("quick profile=%s workers=%llu folder=%s\n", name,
                static_cast<unsigned long long>(kl::fingerprint_worker_count(profile, 0)), folder.c_str());
    print_quick(name, "empty cache", cold);
    print_quick(name, "its own cache", warm);
    std::fflush(stdout);
}

// The files of a folder, read once so that every scan finds them in the page cache.
std::vector<std::string> files_read_once(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) files.push_back(e.path().string());
    }
    std::printf("folder %s: %zu files\n", folder.c_str(), files.size());
    on_threads(files, std::max<size_t>(1, kl::processor_count()), [](const std::string& f) { ffmpeg_decode(f); });
    return files;
}

// ---- decode bombs ----

// Tiny FLAC files that decode to hours of audio and state no length, beside a file of 10 s
// of noise followed by two hours of silence: kl-invoke deep-scans them with the
// application's default settings and again without a length limit; its peak resident
// memory and the durations it lists are printed.
void bomb_line(const fs::path& invoke, const fs::path& work) {
    const fs::path dir = work / "bombs", home = work / "bomb-home";
    fs::create_directories(dir);
    fs::create_directories(home / "Desktop");
    // sox writes the signal, flac encodes it in large blocks (silence costs a few bytes a block).
    auto flac_from = [&](const std::string& sox_args, const std::string& name) {
        return std::vector<std::string>{
            "sh", "-c",
            "set -e; sox -V1 " + sox_args + " | flac -s -f --blocksize=16384 --lax --no-seektable --no-padding -o " +
                quoted(dir / name) + " - 2>/dev/null"};
    };
    const std::vector<std::vector<std::string>> cmds{
        flac_from("-D -n -r 8000 -c 1 -b 16 -t wav - trim 0 7200", "two-hours.flac"),
        flac_from("-D -n -r 8000 -c 2 -b 16 -t wav - trim 0 14400", "four-hours.flac"),
        flac_from("-R -D -n -r 8000 -c 1 -b 16 -t wav - synth 10 whitenoise vol 0.3 pad 0 7200", "noise-then-silence.flac"),
    };
    if (!run_all(cmds, 3)) {
        std::fprintf(stderr, "decode bombs: generation failed (sox and flac are needed)\n");
        return;
    }
    // A stream encoder that cannot seek back leaves the total-samples field 0; here it is
    // cleared by hand (36 bits: low nibble of byte 21, bytes 22 to 25).
    uintmax_t total_bytes = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
        char b[26];
        f.read(b, 26);
        b[21] = static_cast<char>(b[21] & 0xF0);
        std::memset(b + 22, 0, 4);
        f.seekp(0);
        f.write(b, 26);
        total_bytes += fs::file_size(e.path());
    }
    // The application's defaults (an hour at most, four threads), then no length limit.
    for (const char* max_seconds : {"3600", "1e9"}) {
        const std::string request =
            R"({"cmd":"start_scan","args":{"directories":[")" + dir.string() +
            R"("],"settings":{"similarityThreshold":20,"minMatchingTokens":10,"maxDurationDifferencePct":5,)"
            R"("minDurationSeconds":10,"maxThreads":4,"includedFormats":["flac"],"maxDurationSeconds":)" +
            std::string(max_seconds) +
            R"(,"tokenCap":700,"peaksPerFrame":5,"peakMinMagnitude":0.0001,"silenceThreshold":0.001},)"
            R"("quickScan":false,"deepScan":true,"aiScan":false}})";
        const fs::path in = work / "bomb-request.jsonl", out = work / "bomb-answer.jsonl";
        std::ofstream(in) << request << "\n";
        fs::remove_all(home / "data");
        const std::string cmd = "HOME=" + quoted(home) + " XDG_DATA_HOME=" + quoted(home / "data") +
                                " SDL_AUDIODRIVER=dummy exec " + quoted(invoke) + " < " + quoted(in) + " > " + quoted(out);
        pid_t pid;
        std::vector<std::string> argv{"sh", "-c", cmd};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid, "sh", nullptr, nullptr, args.data(), environ) != 0) return;
        int status = 0;
        struct rusage ru {};
        const auto t0 = Clock::now();
        wait4(pid, &status, 0, &ru);
        std::ifstream answer(out);
        std::string line, recorded = "no answer";
        while (std::getline(answer, line)) {
            if (line.rfind(R"({"cmd":"start_scan","ok")", 0) == 0) {
                recorded.clear();
                for (size_t at = 0; (at = line.find("\"duration\":", at)) != std::string::npos;) {
                    at += 11;
                    recorded += (recorded.empty() ? "" : ",") + line.substr(at, line.find_first_of(",}", at) - at);
                }
                recorded = "durations listed: [" + recorded + "]";
            }
        }
        std::printf("bombs files=3 bytes=%ju max_duration_s=%s peak_rss_mb=%.1f wall_s=%.3f exit=%d (%s; kl-invoke, "
                    "deep scan)\n",
                    total_bytes, max_seconds, static_cast<double>(ru.ru_maxrss) / 1024.0, seconds_since(t0),
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1, recorded.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (answered_help(argc, argv, "bench-scan [--profile rotating|solid-state|both|none] [--runs N] [--no-bombs] [--quick-only] [FOLDER]"))
        return 0;
    av_log_set_level(AV_LOG_QUIET);
    std::string only;
    int runs = 2;
    bool bombs = true, deep = true;
    fs::path folder;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--profile" && i + 1 < argc) only = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--no-bombs") bombs = false;
        else if (a == "--quick-only") bombs = deep = false;
        else folder = a;
    }
    if (only == "both") only.clear();
    char tmpl[] = "/tmp/bench-scan-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;
    // The decode bombs first: a spawned process's peak memory counts this process's memory
    // at the moment it was spawned, which is small only before the scans.
    if (bombs) {
        const fs::path invoke = fs::canonical("/proc/self/exe").parent_path() / "kl-invoke";
        if (fs::exists(invoke)) bomb_line(invoke, work);
        else std::fprintf(stderr, "decode bombs: no kl-invoke beside bench-scan\n");
    }
    const bool scans = only != "none";  // "none": the decode bombs alone
    deep = deep && scans;
    fs::path deep_folder = folder;
    if (deep_folder.empty() && deep) {
        auto made = generated_folder();
        if (!made) {
            std::fprintf(stderr, "fixture generation failed (sox, flac, lame, oggenc, ffmpeg and jmac are needed)\n");
            return 1;
        }
        deep_folder = *made;
    }
    std::vector<std::string> files;
    if (deep) files = files_read_once(deep_folder);
    fs::create_directories(work / "Desktop");

    const size_t procs = kl::processor_count();
    struct Profile {
        const char* name;
        kl::StorageProfile profile;
    };
    const Profile profiles[] = {{"rotating", kl::storage_profile_for(true, procs)},
                                {"solid-state", kl::storage_profile_for(false, procs)}};
    std::vector<std::string> ratios;
    for (const auto& p : profiles) {
        if (!deep || (!only.empty() && only != p.name)) continue;
        const uint64_t threads = kl::fingerprint_worker_count(p.profile, 0);
        // Cold: best of `runs`, each on an empty cache; warm: best of three on the full one.
        ScanFigures cold, warm;
        kl::DbManager db;
        for (int i = 0; i < runs; ++i) {
            db = fresh_database(work / "cache.db");
            ScanFigures f = timed_scan(db, deep_folder, work / "Desktop", p.profile);
            std::printf("  cold run %d: wall_s=%.3f cpu_s=%.3f\n", i + 1, f.time.wall, f.time.cpu);
            if (f.time.wall < cold.time.wall) cold = f;
        }
        for (int i = 0; i < 3; ++i) {
            ScanFigures f = timed_scan(db, deep_folder, work / "Desktop", p.profile);
            if (f.time.wall < warm.time.wall) warm = f;
        }
        Timed decode;
        for (int i = 0; i < runs; ++i) {
            Timed t = timed([&] { on_threads(files, threads, [](const std::string& f) { ffmpeg_decode(f); }); });
            if (t.wall < decode.wall) decode = t;
        }
        const kl::ScanSettings s = default_settings();
        Timed analysis = timed([&] {
            on_threads(files, threads, [&](const std::string& f) {
                auto a = kl::load_preprocessed_audio(f);
                if (a)
                    (void)kl::extract_fingerprint(a->samples, s.silence_threshold, s.peak_min_magnitude,
                                                  s.peaks_per_frame, s.token_cap);
            });
        });
        std::printf("scan profile=%s threads=%llu files=%zu cold_s=%.3f cold_cpu_s=%.3f warm_s=%.3f warm_cpu_s=%.3f "
                    "decode_s=%.3f decode_cpu_s=%.3f analysis_s=%.3f analysis_cpu_s=%.3f\n",
                    p.name, static_cast<unsigned long long>(threads), cold.files, cold.time.wall, cold.time.cpu,
                    warm.time.wall, warm.time.cpu, decode.wall, decode.cpu, analysis.wall, analysis.cpu);
        print_stages(p.name, "cold", cold);
        print_stages(p.name, "warm", warm);
        std::printf("  groups cold=%zu (%zu members, sets %016llx, as listed %016llx) warm=%zu (sets %016llx, as "
                    "listed %016llx)\n",
                    cold.groups, cold.members, static_cast<unsigned long long>(cold.membership),
                    static_cast<unsigned long long>(cold.ordered), warm.groups,
                    static_cast<unsigned long long>(warm.membership), static_cast<unsigned long long>(warm.ordered));
        std::fflush(stdout);
        char line[200];
        std::snprintf(line, sizeof line, "ratio profile=%s cold/decode=%.2f warm/cold=%.4f cold_cpu/decode_cpu=%.2f",
                      p.name, cold.time.wall / decode.wall, warm.time.wall / cold.time.wall,
                      cold.time.cpu / decode.cpu);
        ratios.push_back(line);
    }
    for (const auto& r : ratios) std::printf("%s\n", r.c_str());

    if (scans) {
        fs::path quick_folder = folder;
        if (quick_folder.empty()) {
            auto made = quick_library::folder();
            if (!made) {
                std::fprintf(stderr, "library generation failed (sox, flac, lame, oggenc and ffmpeg are needed)\n");
                return 1;
            }
            quick_folder = *made;
        }
        if (quick_folder != deep_folder || !deep) files_read_once(quick_folder);
        for (const auto& p : profiles) {
            if (only.empty() || only == p.name) quick_scans(p.name, p.profile, quick_folder, work, runs);
        }
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
