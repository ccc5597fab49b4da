/*
 * Builds test audio by running command-line tools through the shell: make_wav synthesises a WAV
 * with sox, encode turns it into one of the Codec formats, and ffmpeg_decode_f32 reads a file back
 * as raw floats to serve as the reference. A failing tool fails the test and throws, so a test
 * stops before it can use a missing fixture.
 */
#include "support/audio_fixtures.h"

#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kltest {

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

fs::path make_wav(const fs::path& out, const std::string& length, int rate, int channels, int bits, const std::string& synth,
                  const std::string& effects) {
    // A plain WAVE header (no extensible format chunk) so that every encoder takes it.
    // The rate and channels are given to the synthesiser too, so nothing is resampled.
    const std::string shape = "-r " + std::to_string(rate) + " -c " + std::to_string(channels);
    // The first shape describes the null input and the second the output. -R makes synthesis
    // repeatable and -D turns dithering off. length, synth and effects go in unquoted, so "sine
    // 440" reaches sox as two arguments.
    run_or_fail("sox -R -D " + shape + " -n " + shape + " -b " +
                std::to_string(bits) + " -e signed-integer -t wavpcm " + sh_quote(out.string()) + " synth " +
                length + " " + synth + " " + effects);
    return out;
}

fs::path encode(const fs::path& wav, Codec codec, const fs::path& out) {
    const std::string in = sh_quote(wav.string());
    const std::string o = sh_quote(out.string());
    // -nostdin keeps ffmpeg from reading the test's standard input, and -y overwrites an existing
    // out.
    const std::string ff = "ffmpeg -nostdin -v error -y -i " + in + " ";
    switch (codec) {
        case Codec::Flac: run_or_fail("flac -s -f -o " + o + " " + in); break;
        case Codec::Mp3: run_or_fail("lame --quiet -b 192 " + in + " " + o); break;
        case Codec::Vorbis: run_or_fail("oggenc -Q -q 5 -o " + o + " " + in); break;
        case Codec::Ape: run_or_fail("jmac c2 " + in + " " + o + " >/dev/null 2>&1"); break;
        case Codec::Aac: run_or_fail(ff + "-c:a aac -b:a 192k " + o); break;
        case Codec::Alac: run_or_fail(ff + "-c:a alac " + o); break;
        case Codec::Adts: run_or_fail(ff + "-c:a aac -b:a 192k -f adts " + o); break;
        case Codec::Wma: run_or_fail(ff + "-c:a wmav2 -b:a 192k " + o); break;
        case Codec::Opus: run_or_fail(ff + "-c:a libopus -b:a 128k " + o); break;
    }
    return out;
}

std::vector<float> ffmpeg_decode_f32(const fs::path& file) {
    // Runs ffmpeg without a shell, so the path needs no quoting, and "-" sends the f32le stream to
    // standard output.
    ProcessResult r = run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "f32le", "-"});
    if (r.status != 0) {
        ADD_FAILURE() << "ffmpeg could not decode " << file << ": " << r.err;
        throw std::runtime_error("reference decode failed");
    }
    // The division drops any trailing bytes that fall short of a whole float.
    std::vector<float> out(r.out.size() / sizeof(float));
    std::memcpy(out.data(), r.out.data(), out.size() * sizeof(float));
    return out;
}

}  // namespace kltest
