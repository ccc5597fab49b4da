/*
 * Builds scan-test fixtures by running sox and flac and by editing bytes directly. make_song picks
 * one of three fixed melodies for make_melody. make_long_wav writes a WAV header by hand around
 * one synthesised second that it repeats. make_silent_flac encodes silence and then zeroes the
 * STREAMINFO total through clear_flac_length and set_flac_length.
 */
#include "support/music_fixtures.h"

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/audio_fixtures.h"
#include "support/test_support.h"

namespace kltest {

fs::path make_melody(const fs::path& out, const std::vector<std::string>& notes, double note_secs, int repeats) {
    // One sox run: each ':' starts a new effects chain, so the notes follow each other.
    std::string cmd = "sox -R -D -n -r 44100 -c 2 -b 16 -e signed-integer -t wavpcm " + sh_quote(out.string());
    bool first = true;
    // Each note becomes a "synth <secs> pluck <note>" chain, and every chain after the first is
    // preceded by ":"; std::to_string writes 0.3 as 0.300000.
    for (int r = 0; r < repeats; ++r) {
        for (const auto& n : notes) {
            if (!first) cmd += " :";
            first = false;
            cmd += " synth " + std::to_string(note_secs) + " pluck " + n;
        }
    }
    run_or_fail(cmd);
    return out;
}

fs::path make_song(const fs::path& out, int which) {
    switch (which) {
        // The durations are 12 × 0.3 × 8, 8 × 0.45 × 8 and 6 × 0.6 × 8, each 28.8 s. Any index
        // other than 0 or 1 gives the third melody.
        case 0: return make_melody(out, {"C3", "E3", "G3", "C4", "A3", "F3", "D4", "G3", "E4", "C4", "B3", "D3"}, 0.3, 8);
        case 1: return make_melody(out, {"A2", "D3", "F3", "A3", "G3", "E3", "C3", "B2"}, 0.45, 8);
        default: return make_melody(out, {"E4", "B3", "G4", "D4", "F#3", "A4"}, 0.6, 8);
    }
}

namespace {

// Appends the low `bytes` bytes of v, least significant first, as WAV headers store them.
void put_le(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

fs::path make_long_wav(const fs::path& out, uint32_t seconds, uint32_t rate) {
    fs::create_directories(out.parent_path());
    const fs::path second = out.string() + ".1s.raw";
    run_or_fail("sox -R -D -n -r " + std::to_string(rate) + " -c 1 -b 16 -e signed-integer -t raw " +
                sh_quote(second.string()) + " synth 1 sine 440 vol 0.5");
    const std::string block = read_file(second);
    fs::remove(second);
    // One second at 44100 Hz mono 16-bit is 88200 bytes, so 3600 seconds give 317520000 data bytes
    // and a RIFF size of 317520036.
    const uint32_t data_bytes = static_cast<uint32_t>(block.size()) * seconds;
    std::string header = "RIFF";
    put_le(header, 36 + data_bytes, 4);
    header += "WAVEfmt ";
    put_le(header, 16, 4);
    put_le(header, 1, 2);  // PCM
    put_le(header, 1, 2);  // mono
    put_le(header, rate, 4);
    // Byte rate and block align for one 16-bit channel, which uses 2 bytes per frame.
    put_le(header, rate * 2, 4);
    put_le(header, 2, 2);
    put_le(header, 16, 2);
    header += "data";
    put_le(header, data_bytes, 4);
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (uint32_t i = 0; i < seconds; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!f) throw std::runtime_error("cannot write " + out.string());
    return out;
}

void set_flac_length(const fs::path& flac, uint64_t total_samples) {
    std::string bytes = read_file(flac);
    // "fLaC", the block header, then STREAMINFO: the 36-bit total follows the rate,
    // channel and depth bits and ends at byte 25.
    if (bytes.size() < 26 || bytes.compare(0, 4, "fLaC") != 0) throw std::runtime_error("not a FLAC file");
    // Byte 21 keeps its high nibble, which holds the last bits of the sample depth, and takes the
    // top 4 of the 36 bits. Bytes 22 to 25 take the low 32 bits, most significant first, so
    // 0x123456789 gives nibble 1 and then 23 45 67 89.
    bytes[21] = static_cast<char>((static_cast<unsigned char>(bytes[21]) & 0xF0) | ((total_samples >> 32) & 0x0F));
    for (int i = 22; i < 26; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((total_samples >> (8 * (25 - i))) & 0xFF);
    write_file(flac, bytes);
}

void clear_flac_length(const fs::path& flac) { set_flac_length(flac, 0); }

fs::path make_silent_flac(const fs::path& out, uint32_t seconds, uint32_t rate) {
    fs::create_directories(out.parent_path());
    const fs::path wav = out.string() + ".wav";
    run_or_fail("sox -D -n -r " + std::to_string(rate) + " -c 1 -b 16 -e signed-integer -t wavpcm " +
                sh_quote(wav.string()) + " trim 0 " + std::to_string(seconds));
    // --lax lets flac use a 16384-sample block outside the streamable subset. Without a seek table
    // or padding, the file stays small.
    run_or_fail("flac -s -f --blocksize=16384 --lax --no-seektable --no-padding -o " + sh_quote(out.string()) + " " +
                sh_quote(wav.string()));
    fs::remove(wav);
    clear_flac_length(out);
    return out;
}

}  // namespace kltest
