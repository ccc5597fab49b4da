#include "api/waveform_commands.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "api/command_table.h"
#include "base/json_writer.h"

namespace kl {

namespace {

template <class P>
void write_values(JsonWriter& w, const P& p) {
    w.field("min", p.min).field("max", p.max).field("rms", p.rms).field("low", p.low).field("mid", p.mid)
        .field("high", p.high);
}

void write_point(JsonWriter& w, const WaveformPoint& pt) {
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

constexpr size_t kPointsPerRun = 4096;

}  // namespace

void serialize_waveform_point(JsonWriter& w, const std::vector<WaveformPoint>& points) {
    w.key("peaks").begin_array();
    for (const auto& pt : points) write_point(w, pt);
    w.end_array();
}

void write_waveform_pyramid_json(std::string& out, const WaveformPyramid& p) {
    // A few minutes of audio make about 100 MB of text. Every list of points is cut into
    // runs that the worker threads write side by side; the runs are then copied, also side
    // by side, into their places in the answer.
    struct Run {
        const WaveformPoint* begin;
        const WaveformPoint* end;
        std::string text;  // the points, comma-separated
        size_t at = 0;     // where the text goes in the answer
    };
    std::vector<const std::vector<WaveformPoint>*> lists = {&p.peaks};
    for (const auto& level : p.pyramid) lists.push_back(&level.peaks);
    std::vector<std::vector<Run>> runs(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
        const auto& pts = *lists[i];
        for (size_t at = 0; at < pts.size(); at += kPointsPerRun)
            runs[i].push_back(Run{pts.data() + at, pts.data() + std::min(pts.size(), at + kPointsPerRun), {}});
    }
    std::vector<Run*> all;
    for (auto& list : runs)
        for (auto& r : list) all.push_back(&r);
    tbb::parallel_for(size_t{0}, all.size(), [&](size_t k) {
        Run& r = *all[k];
        r.text.reserve(static_cast<size_t>(r.end - r.begin) * 360);  // a point takes about 345 bytes
        for (const WaveformPoint* pt = r.begin; pt != r.end; ++pt) {
            if (pt != r.begin) r.text += ',';
            JsonWriter w(r.text);
            write_point(w, *pt);
        }
    });

    // The frame around the runs, with a gap of the right size for each run.
    std::string frame = "{\"durationSeconds\":" + format_f64(p.durationSeconds) +
                        ",\"sampleRate\":" + std::to_string(p.sampleRate) + ",\"peaks\":";
    size_t base = out.size();
    size_t size = 0;
    std::vector<std::pair<size_t, std::string>> pieces;  // frame text and where it goes
    auto frame_text = [&](std::string t) {
        pieces.emplace_back(size, t);
        size += t.size();
    };
    auto list_text = [&](std::vector<Run>& list) {
        frame_text("[");
        for (size_t k = 0; k < list.size(); ++k) {
            if (k > 0) frame_text(",");
            list[k].at = size;
            size += list[k].text.size();
        }
        frame_text("]");
    };
    frame_text(frame);
    list_text(runs[0]);
    frame_text(",\"pyramid\":[");
    for (size_t i = 0; i < p.pyramid.size(); ++i) {
        frame_text(std::string(i > 0 ? "," : "") + "{\"bucketCount\":" + std::to_string(p.pyramid[i].bucketCount) +
                   ",\"peaks\":");
        list_text(runs[i + 1]);
        frame_text("}");
    }
    frame_text("]}");

    out.resize(base + size);
    char* dst = out.data() + base;
    for (const auto& [at, t] : pieces) std::memcpy(dst + at, t.data(), t.size());
    tbb::parallel_for(size_t{0}, all.size(), [&](size_t k) {
        Run& r = *all[k];
        std::memcpy(dst + r.at, r.text.data(), r.text.size());
        std::string().swap(r.text);
    });
}

void write_pcm_detail_json(std::string& out, const PcmDetail& d) {
    out.reserve(out.size() + d.samples.size() * 12 + 64);
    JsonWriter w(out);
    w.begin_object().field("sampleRate", d.sampleRate).field("startSeconds", d.startSeconds).key("samples").begin_array();
    for (float v : d.samples) w.value(v);
    w.end_array().end_object();
}

void register_waveform_commands(CommandTable& t) {
    t.add("get_waveform_analysis", RunsOn::OffTheLoop, [](const Args& a, AppHandle&) -> Result<Answer> {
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
