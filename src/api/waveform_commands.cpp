#include "api/waveform_commands.h"

#include "api/command_table.h"
#include "base/json_writer.h"
#include "media/samples.h"

namespace kl {

namespace {

template <class P>
void write_values(JsonWriter& w, const P& p) {
    w.field("min", p.min).field("max", p.max).field("rms", p.rms).field("low", p.low).field("mid", p.mid)
        .field("high", p.high);
}

// About how many bytes a point takes in compact JSON, to size the answer once.
size_t estimated_size(const WaveformPyramid& p) {
    size_t points = p.peaks.size();
    for (const auto& l : p.pyramid) points += l.peaks.size();
    return points * 420 + 256;
}

}  // namespace

void serialize_waveform_point(JsonWriter& w, const std::vector<WaveformPoint>& points) {
    w.key("peaks").begin_array();
    for (const auto& pt : points) {
        w.begin_object();
        write_values(w, pt);
        w.key("subPeaks").begin_array();
        for (const auto& sp : pt.subPeaks) {
            w.begin_object();
            write_values(w, sp);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
}

void write_waveform_pyramid_json(std::string& out, const WaveformPyramid& p) {
    out.reserve(out.size() + estimated_size(p));
    advise_large_buffer(out.data() + out.size(), out.capacity() - out.size());
    JsonWriter w(out);
    w.begin_object().field("durationSeconds", p.durationSeconds).field("sampleRate", p.sampleRate);
    serialize_waveform_point(w, p.peaks);
    w.key("pyramid").begin_array();
    for (const auto& level : p.pyramid) {
        w.begin_object().field("bucketCount", level.bucketCount);
        serialize_waveform_point(w, level.peaks);
        w.end_object();
    }
    w.end_array().end_object();
}

void write_pcm_detail_json(std::string& out, const PcmDetail& d) {
    out.reserve(out.size() + d.samples.size() * 12 + 64);
    JsonWriter w(out);
    w.begin_object().field("sampleRate", d.sampleRate).field("startSeconds", d.startSeconds).key("samples").begin_array();
    for (float v : d.samples) w.value(v);
    w.end_array().end_object();
}

void register_waveform_commands(CommandTable& t) {
    t.add("get_waveform_analysis", RunsOn::MainThread, [](const Args& a, AppHandle&) -> Result<Answer> {
        auto path = a.path("filePath", "Could not open audio file: ");
        if (!path) return std::move(path).take_error();
        auto pyramid = analyze_waveform(*path);
        if (!pyramid) return std::move(pyramid).take_error();
        std::string out;
        write_waveform_pyramid_json(out, *pyramid);
        return Answer::json(std::move(out));
    });
    t.add("get_pcm_detail", RunsOn::MainThread, [](const Args& a, AppHandle&) -> Result<Answer> {
        auto path = a.path("filePath", "Could not open audio file: ");
        if (!path) return std::move(path).take_error();
        auto center = a.f64("centerSeconds");
        if (!center) return std::move(center).take_error();
        auto window = a.f64("windowSeconds");
        if (!window) return std::move(window).take_error();
        auto max_samples = a.u64("maxSamples");
        if (!max_samples) return std::move(max_samples).take_error();
        auto detail = read_pcm_window(*path, *center, *window, *max_samples);
        if (!detail) return std::move(detail).take_error();
        std::string out;
        write_pcm_detail_json(out, *detail);
        return Answer::json(std::move(out));
    });
}

}  // namespace kl
