// A library like a listener's, 167 files: 146 songs of 2.5 to 6 minutes in FLAC, MP3, M4A
// and Ogg, one file each, and a byte-identical copy of 21 of them in a backup folder, so a
// quick scan finds 21 exact groups of two. Made once and kept (in
// $KL_BENCH_CACHE, else /var/tmp; needs sox, flac, lame, oggenc, ffmpeg).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_shell.h"
#include "platform/system_info.h"

namespace quick_library {

namespace fs = std::filesystem;

constexpr unsigned kSongs = 146;
constexpr unsigned kCopyEvery = 7;  // songs 0, 7, ..., 140: 21 copies
const char* const kFormats[] = {"flac", "mp3", "flac", "mp3", "m4a", "ogg"};

inline unsigned song_seconds(unsigned i) { return 150 + (i * 97) % 211; }

// One song: a phrase of 36 plucked notes (a seed of its own), repeated with a tremolo to
// its length, encoded once into its album folder, and copied into the backup folder.
inline std::string song_script(const fs::path& dir, const fs::path& scratch, unsigned i) {
    static const char* scale[] = {"C3", "D3", "E3", "G3", "A3", "C4", "D4", "E4", "G4", "A4", "C5", "B3", "F3", "F4"};
    std::mt19937 rng(5000 + i);
    char name[32];
    std::snprintf(name, sizeof name, "track%03u", i);
    const std::string fmt = kFormats[i % 6];
    const fs::path phrase = scratch / (std::string(name) + "-phrase.wav");
    const fs::path wav = scratch / (std::string(name) + ".wav");
    const fs::path album = dir / ("Album " + std::to_string(i / 12 + 1));
    const fs::path out = album / (std::string(name) + "." + fmt);
    std::string s = "set -e; mkdir -p " + quoted(album) + "; sox -R -D -n -r 44100 -c 2 -b 16 " + quoted(phrase);
    for (int n = 0; n < 36; ++n) {
        if (n) s += " :";
        s += " synth " + std::to_string(0.2 + 0.05 * (rng() % 5)) + " pluck " + scale[rng() % 14];
    }
    s += "; sox -R -D " + quoted(phrase) + " -b 16 -t wavpcm " + quoted(wav) + " repeat 60 tremolo " +
         std::to_string(2 + i % 5) + " 30 trim 0 " + std::to_string(song_seconds(i)) + "; ";
    if (fmt == "mp3") s += "lame --quiet -b 320 " + quoted(wav) + " " + quoted(out);
    else if (fmt == "flac") s += "flac -s -f -o " + quoted(out) + " " + quoted(wav);
    else if (fmt == "m4a") s += "ffmpeg -loglevel error -y -i " + quoted(wav) + " -c:a aac -b:a 256k " + quoted(out);
    else s += "oggenc -Q -q 6 -o " + quoted(out) + " " + quoted(wav);
    if (i % kCopyEvery == 0) s += "; cp " + quoted(out) + " " + quoted(dir / "Backup" / out.filename());
    s += "; rm -f " + quoted(phrase) + " " + quoted(wav);
    return s;
}

// The library's folder, made on the first call: a folder without its completion mark is
// made again.
inline std::optional<fs::path> folder() {
    const char* base = std::getenv("KL_BENCH_CACHE");
    const fs::path root = fs::path(base && *base ? base : "/var/tmp") / "kestralune-bench-quick-v1";
    const fs::path dir = root / "library", mark = root / "complete";
    if (fs::exists(mark)) return dir;
    std::printf("generating %s (%u songs of 2.5 to 6 minutes, 21 of them copied)...\n", dir.c_str(), kSongs);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(dir / "Backup");
    const fs::path scratch = root / "scratch";
    fs::create_directories(scratch);
    std::vector<std::vector<std::string>> scripts;
    for (unsigned i = 0; i < kSongs; ++i) scripts.push_back({"sh", "-c", song_script(dir, scratch, i)});
    if (!run_all(scripts, std::max<size_t>(1, kl::processor_count()))) return std::nullopt;
    fs::remove_all(scratch, ec);
    std::ofstream(mark) << "done\n";
    return dir;
}

}  // namespace quick_library
