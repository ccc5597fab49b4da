// Duplicate grouping of synthetic fingerprints shaped like those of a music library, and
// fingerprint extraction of a 5-minute analysis signal. Prints one line per figure:
//   grouping files=N seconds=S peak_rss_mb=M
//   extract seconds=S
// Details (groups found, planted copies) go to standard error.
//
// Usage: bench-grouping [--threads N] [--sizes N,N,...]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/detail/fingerprint.h"
#include "analysis/fingerprint.h"
#include "api/scan_events.h"
#include "bench/bench_usage.h"
#include "scan/grouping.h"

namespace {

// Peak resident memory since the last reset, in MiB.
double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

uint64_t token_of(uint32_t anchor, uint32_t target, uint32_t dt) {
    return kl::detail::pair_token({anchor, target, dt, 0.0f, 0});
}

// The strongest bin of a frame of music: low, with a long tail upwards (bass and low
// fundamentals around 60 to 250 Hz, 3.9 Hz per bin).
uint32_t music_bin(std::mt19937_64& rng) {
    std::lognormal_distribution<double> d(std::log(32.0), 0.75);
    return static_cast<uint32_t>(std::clamp(d(rng), 1.0, 1022.0));
}

// A track's duration: a few minutes, with some long pieces.
double track_duration(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (u(rng) < 0.03) return 600.0 + u(rng) * 1800.0;
    std::lognormal_distribution<double> d(std::log(230.0), 0.35);
    return std::clamp(d(rng), 30.0, 1200.0);
}

// A set of tokens for one track at a time: open addressing, cleared by generation stamp.
class TokenSet {
public:
    bool insert(uint64_t t) {
        uint64_t h = (t * 0x9E3779B97F4A7C15ull) >> 52;  // 4096 slots
        for (;; h = (h + 1) & 4095) {
            if (stamp_[h] != generation_) {
                stamp_[h] = generation_;
                keys_[h] = t;
                return true;
            }
            if (keys_[h] == t) return false;
        }
    }
    void clear() { ++generation_; }

private:
    std::vector<uint64_t> keys_ = std::vector<uint64_t>(4096);
    std::vector<uint32_t> stamp_ = std::vector<uint32_t>(4096, 0);
    uint32_t generation_ = 1;
};

// 700 tokens of peak-normalised frames: every frame's strongest bin paired with the
// strongest bins 8 and 9 frames later (strength 1.0, so these come first), from the first
// frames of the track; a share of weaker pairs at larger distances. A token met again
// keeps its first (strongest) frame.
void fill_fingerprint(kl::CachedAudioFile& f, std::mt19937_64& rng, TokenSet& seen) {
    constexpr size_t kTokens = 700;
    // The track's notes: a palette of bins, the first few used most.
    uint32_t palette[40];
    for (auto& b : palette) b = music_bin(rng);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto note = [&] {
        double x = u(rng);
        return palette[static_cast<size_t>(x * x * 40.0) % 40];
    };
    std::vector<uint32_t> strongest;  // per frame
    strongest.push_back(note());
    auto frame_bin = [&](size_t k) {
        while (strongest.size() <= k) strongest.push_back(u(rng) < 0.35 ? strongest.back() : note());
        return strongest[k];
    };
    std::vector<std::pair<uint64_t, uint32_t>> pairs;  // (token, anchor frame)
    pairs.reserve(kTokens);
    seen.clear();
    for (uint32_t a = 0; pairs.size() < kTokens && a < 100'000; ++a) {
        for (uint32_t dt : {8u, 9u}) {
            uint32_t target = frame_bin(a + dt);
            uint32_t d = dt;
            if (u(rng) < 0.12) {  // a weaker pair further away
                d = 10 + static_cast<uint32_t>(u(rng) * 14.0);
                target = note();
            }
            uint64_t t = token_of(frame_bin(a), target, d);
            if (seen.insert(t) && pairs.size() < kTokens) pairs.emplace_back(t, a);
        }
    }
    std::sort(pairs.begin(), pairs.end());
    f.fingerprint_tokens.resize(pairs.size());
    f.fingerprint_positions.resize(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        f.fingerprint_tokens[i] = pairs[i].first;
        f.fingerprint_positions[i] = pairs[i].second;
    }
}

// A copy of another track (re-encoded, trimmed differently): moved by a few frames, some
// tokens lost or changed, the duration a little off.
void fill_copy(kl::CachedAudioFile& f, const kl::CachedAudioFile& original, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int64_t shift = static_cast<int64_t>(u(rng) * 41.0) - 20;
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    for (size_t i = 0; i < original.fingerprint_tokens.size(); ++i) {
        int64_t pos = int64_t(original.fingerprint_positions[i]) + shift;
        if (pos < 0) continue;
        uint64_t t = original.fingerprint_tokens[i];
        if (u(rng) < 0.2) t = token_of(music_bin(rng), music_bin(rng), 8 + static_cast<uint32_t>(u(rng) * 2.0));
        pairs.emplace_back(t, static_cast<uint32_t>(pos));
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    pairs.erase(std::unique(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first == y.first; }),
                pairs.end());
    f.fingerprint_tokens.clear();
    f.fingerprint_positions.clear();
    for (auto& [t, p] : pairs) {
        f.fingerprint_tokens.push_back(t);
        f.fingerprint_positions.push_back(p);
    }
    f.duration = original.duration + (u(rng) - 0.5);
}

struct Library {
    std::vector<kl::CachedAudioFile> files;
    size_t planted = 0;  // files that are copies of another
};

Library make_library(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Library lib;
    lib.files.resize(n);
    TokenSet seen;
    for (size_t i = 0; i < n; ++i) {
        kl::CachedAudioFile& f = lib.files[i];
        f.file_path = "/music/library/artist " + std::to_string(i % 997) + "/track " + std::to_string(i) + ".flac";
        f.file_name = "track " + std::to_string(i) + ".flac";
        f.file_size = 20'000'000 + i;
        f.format = "FLAC";
        f.bitrate = 900;
        if (i > 0 && u(rng) < 0.08) {
            fill_copy(f, lib.files[static_cast<size_t>(u(rng) * double(i))], rng);
            ++lib.planted;
        } else {
            f.duration = track_duration(rng);
            fill_fingerprint(f, rng, seen);
        }
    }
    // Copies do not sit next to their originals.
    std::shuffle(lib.files.begin(), lib.files.end(), rng);
    return lib;
}

// A 5-minute analysis signal: a bass line and chords of a few partials that change every
// quarter second, a noise burst on each beat, at an RMS of 0.15, 44100 Hz.
std::vector<float> five_minute_signal() {
    const size_t n = 300 * 44100, beat_len = 11025;
    std::vector<float> s(n);
    std::mt19937_64 rng(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double freq[4] = {}, amp[4] = {}, phase[4] = {};
    for (size_t i = 0; i < n; ++i) {
        if (i % beat_len == 0) {
            freq[0] = 41.2 * std::pow(2.0, std::floor(u(rng) * 24.0) / 12.0);  // bass
            amp[0] = 0.6 + 0.4 * u(rng);
            for (int v = 1; v < 4; ++v) {
                freq[v] = 130.8 * std::pow(2.0, std::floor(u(rng) * 36.0) / 12.0);
                amp[v] = 0.15 + 0.3 * u(rng);
            }
        }
        double v = 0;
        for (int k = 0; k < 4; ++k) {
            phase[k] += 2.0 * M_PI * freq[k] / 44100.0;
            v += amp[k] * (std::sin(phase[k]) + 0.5 * std::sin(2.0 * phase[k]) + 0.25 * std::sin(3.0 * phase[k]));
        }
        double burst = std::exp(-double(i % beat_len) / 600.0);
        s[i] = static_cast<float>(v * 0.2 + burst * 0.3 * noise(rng) + 0.01 * noise(rng));
    }
    double sum = 0;
    for (float x : s) sum += double(x) * x;
    float scale = static_cast<float>(0.15 / std::sqrt(sum / double(n)));
    for (float& x : s) x *= scale;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (answered_help(argc, argv, "bench-grouping [--threads N] [--sizes N,N,...]")) return 0;
    uint64_t threads = 8;
    std::vector<size_t> sizes = {10'000, 50'000, 100'000};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) {
            threads = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            for (char* p = argv[++i]; *p;) {
                sizes.push_back(std::strtoull(p, &p, 10));
                if (*p == ',') ++p;
            }
        } else {
            std::fprintf(stderr, "usage: bench-grouping [--threads N] [--sizes N,N,...]\n");
            return 2;
        }
    }

    kl::ScanSettings settings;  // the interface's defaults
    settings.similarity_threshold = 20;
    settings.min_matching_tokens = 10;
    settings.max_duration_difference_pct = 5;
    settings.max_threads = threads;
    kl::AppHandle app;  // no event sink: events are built and dropped
    auto control = std::make_shared<kl::ScanControl>();
    auto events = kl::scan_events_to(app);

    for (size_t n : sizes) {
        reset_peak_rss();
        Library lib = make_library(n, 42 + n);
        size_t planted = lib.planted;
        double cpu_start = cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        std::vector<kl::DuplicateGroup> groups =
            kl::group_duplicates(std::move(lib.files), settings, control, events);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double cpu = cpu_seconds() - cpu_start;
        size_t members = 0;
        for (const auto& g : groups) members += g.files.size() - 1;
        std::printf("grouping files=%zu seconds=%.3f peak_rss_mb=%.0f\n", n, seconds, peak_rss_mb());
        std::fflush(stdout);
        std::fprintf(stderr, "  groups=%zu members=%zu planted_copies=%zu threads=%llu cpu_seconds=%.2f\n", groups.size(),
                     members, planted, static_cast<unsigned long long>(threads), cpu);
    }

    std::vector<float> signal = five_minute_signal();
    auto start = std::chrono::steady_clock::now();
    kl::Fingerprint fp = kl::extract_fingerprint(signal, 0.001f, 0.0001f, 5, 700);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("extract seconds=%.3f\n", seconds);
    std::fprintf(stderr, "  tokens=%zu\n", fp.tokens.size());
    return 0;
}
