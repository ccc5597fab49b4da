// Decode benchmark: for a generated 5-minute FLAC and MP3, the analysis-signal decode
// (decode, mono mix, resampling, trim, normalisation) against FFmpeg decoding the same
// file alone, plus the 8000 Hz decode and the waveform analysis with its JSON answer.
// Prints figures; it is not a test. Needs sox, flac and lame on the PATH.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "analysis/decode_8k.h"
#include "analysis/preprocess.h"
#include "analysis/waveform.h"
#include "api/waveform_commands.h"
#include "bench/bench_usage.h"

namespace fs = std::filesystem;

namespace {

// Runs f the given number of times and returns the shortest wall-clock time in seconds, so runs
// slowed by cold caches or other load drop out; with zero runs it returns 1e300.
double best_of(int runs, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// FFmpeg alone: open, decode every packet of the first audio stream, convert nothing.
size_t ffmpeg_alone(const fs::path& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return 0;
    avformat_find_stream_info(fmt, nullptr);
    int si = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[si]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[si]->codecpar);
    // A single decoder thread keeps this figure comparable with a single-threaded decode.
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    size_t samples = 0;
    // Pulls every frame the decoder has ready and adds its per-channel sample count. It runs after
    // each packet because one packet may give zero or several frames. Each frame is unreferenced
    // so the same frame can be reused.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            samples += static_cast<size_t>(frame->nb_samples);
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == si) {
            avcodec_send_packet(ctx, pkt);
            drain();
        }
        av_packet_unref(pkt);
    }
    // A null packet puts the decoder into draining mode, so the last drain collects frames it
    // still holds; without it the count comes up short.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return samples;
}

// Returns the command's exit status, or 1 when it did not exit normally, so any nonzero result
// means failure.
int sh(const std::string& cmd) {
    int s = std::system(cmd.c_str());
    return WIFEXITED(s) ? WEXITSTATUS(s) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (answered_help(argc, argv, "bench-decode")) return 0;
    av_log_set_level(AV_LOG_QUIET);
    // mkdtemp rewrites the six X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kl-bench-decode-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const fs::path wav = dir / "five.wav", flac = dir / "five.flac", mp3 = dir / "five.mp3";
    std::printf("generating a 5-minute 44.1 kHz stereo signal...\n");
    // The chain of || stops at the first tool that fails. synth 300 gives 300 seconds, the five
    // minutes that the real-time figure below divides by.
    if (sh("sox -R -D -r 44100 -c 2 -n -r 44100 -c 2 -b 16 -t wavpcm '" + wav.string() +
           "' synth 300 pinknoise sine 440 vol 0.4") ||
        sh("flac -s -f -o '" + flac.string() + "' '" + wav.string() + "'") ||
        sh("lame --quiet -b 192 '" + wav.string() + "' '" + mp3.string() + "'")) {
        std::fprintf(stderr, "fixture generation failed (sox, flac and lame are needed)\n");
        return 1;
    }

    std::printf("%-6s %12s %12s %8s %12s %12s %12s %10s\n", "file", "ffmpeg s", "analysis s", "ratio", "8 kHz s",
                "waveform s", "json s", "json MB");
    for (const fs::path& f : {flac, mp3}) {
        size_t n = 0;
        // n keeps the frame count of the last run for the printed line.
        double t_ff = best_of(3, [&] { n = ffmpeg_alone(f); });
        double t_an = best_of(3, [&] {
            auto r = kl::load_preprocessed_audio(f);
            if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
        });
        double t_8k = best_of(3, [&] { (void)kl::decode_to_mono_8k(f, std::nullopt); });
        // Starting as an error means the JSON timing writes nothing if waveform analysis never
        // produced a pyramid.
        kl::Result<kl::WaveformPyramid> w = kl::make_error("not run");
        // The JSON step reuses the pyramid from the last of these runs.
        double t_wf = best_of(3, [&] { w = kl::analyze_waveform(f); });
        std::string json;
        double t_js = best_of(3, [&] {
            json.clear();
            if (w) kl::write_waveform_pyramid_json(json, *w);
        });
        // Skipping the extension's first character drops the dot, giving "flac" or "mp3". The last
        // figure is audio seconds per analysis second, for example 300 / 0.6 = 500x real time.
        std::printf("%-6s %12.3f %12.3f %8.2f %12.3f %12.3f %12.3f %10.1f   (%zu frames, %.0fx real time)\n",
                    f.extension().c_str() + 1, t_ff, t_an, t_an / t_ff, t_8k, t_wf, t_js, json.size() / 1e6, n,
                    300.0 / t_an);
    }
    // The error_code overload keeps a failed cleanup from throwing at exit.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
