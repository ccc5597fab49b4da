/*
 * Turns waveform analyses and PCM windows into compact JSON and registers the two commands that
 * return them. The pyramid text can be very large, so it goes through PointText. PointText
 * collects literal frame texts and the addresses of point lists, writes the lists in fixed-size
 * runs on TBB workers, then lays everything out and copies it into the output. The head and rest
 * writers split one document so that its first part can be sent early.
 */
#include "api/waveform_commands.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "api/command_table.h"
#include "base/json_writer.h"

namespace kl {

namespace {

// Writes the six values that a point and each of its sub-peaks share, in this fixed key order; P
// needs only those six members.
template <class P>
void write_values(JsonWriter& w, const P& p) {
    w.field("min", p.min).field("max", p.max).field("rms", p.rms).field("low", p.low).field("mid", p.mid)
        .field("high", p.high);
}

// A point is written as an object: its six values, then "subPeaks" as an array of objects holding
// the same six values.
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

// The number of points one task writes: a list of 10000 points becomes runs of 4096, 4096 and
// 1808.
constexpr size_t kPointsPerRun = 4096;

}  // namespace

void serialize_waveform_point(JsonWriter& w, const std::vector<WaveformPoint>& points) {
    w.key("peaks").begin_array();
    for (const auto& pt : points) write_point(w, pt);
    w.end_array();
}

namespace {

// Text made of frame texts and lists of points. A few minutes of audio make about 100 MB:
// every list is cut into runs that the worker threads write side by side; the runs are
// then copied, also side by side, into their places in the text.
class PointText {
public:
    // A frame text is kept by value, but a point list is kept only by its address, so each list
    // must outlive append_to.
    void text(std::string t) { parts_.push_back(Part{std::move(t), nullptr, {}}); }
    void points(const std::vector<WaveformPoint>& pts) { parts_.push_back(Part{{}, &pts, {}}); }

    // The pointers in `all` stay valid because each part's runs vector is complete before its
    // addresses are taken, and parts_ does not change during the call.
    void append_to(std::string& out) {
        std::vector<Run*> all;
        for (auto& part : parts_) {
            if (!part.list) continue;
            const auto& pts = *part.list;
            for (size_t at = 0; at < pts.size(); at += kPointsPerRun)
                part.runs.push_back(Run{pts.data() + at, pts.data() + std::min(pts.size(), at + kPointsPerRun), {}});
            for (auto& r : part.runs) all.push_back(&r);
        }
        // Each run is written into its own string, so the tasks share only read-only points.
        tbb::parallel_for(size_t{0}, all.size(), [&](size_t k) {
            Run& r = *all[k];
            r.text.reserve(static_cast<size_t>(r.end - r.begin) * 360);  // a point takes about 345 bytes
            for (const WaveformPoint* pt = r.begin; pt != r.end; ++pt) {
                // This puts commas between the points of one run; the commas between runs are
                // added as frames below.
                if (pt != r.begin) r.text += ',';
                JsonWriter w(r.text);
                write_point(w, *pt);
            }
        });
        // Where each frame text and each run goes, then the copies.
        const size_t base = out.size();
        // Offsets are relative to base. For example, "a" followed by a list with runs of 10 and 5
        // bytes puts "a" at 0, "[" at 1, run 0 at 2, "," at 12, run 1 at 13 and "]" at 18, for a
        // size of 19. An empty list has no runs and becomes "[]".
        size_t size = 0;
        std::vector<std::pair<size_t, const std::string*>> frames;
        auto frame = [&](const std::string& t) {
            frames.emplace_back(size, &t);
            size += t.size();
        };
        // These are static so that the frame pointers outlive the call.
        static const std::string open = "[", comma = ",", close = "]";
        for (auto& part : parts_) {
            if (!part.list) {
                frame(part.frame);
                continue;
            }
            frame(open);
            for (size_t k = 0; k < part.runs.size(); ++k) {
                if (k > 0) frame(comma);
                part.runs[k].at = size;
                size += part.runs[k].text.size();
            }
            frame(close);
        }
        // One resize for the whole text means every copy lands in memory that already exists, and
        // no task reallocates out.
        out.resize(base + size);
        char* dst = out.data() + base;
        for (const auto& [at, t] : frames) std::memcpy(dst + at, t->data(), t->size());
        // Runs fill disjoint ranges, so they are copied in parallel. Swapping with an empty string
        // frees each run's buffer right after its copy.
        tbb::parallel_for(size_t{0}, all.size(), [&](size_t k) {
            Run& r = *all[k];
            std::memcpy(dst + r.at, r.text.data(), r.text.size());
            std::string().swap(r.text);
        });
    }

private:
    struct Run {
        const WaveformPoint* begin;
        const WaveformPoint* end;
        std::string text;  // the points, comma-separated
        size_t at = 0;     // where the text goes
    };
    struct Part {
        std::string frame;                       // a frame text, or
        const std::vector<WaveformPoint>* list;  // a list of points
        std::vector<Run> runs;
    };
    std::vector<Part> parts_;
};

// Writes one level as {"bucketCount":N,"peaks":[...]}. Every level after the first gets a leading
// comma, so the levels join into one array.
void add_level(PointText& t, const WaveformPyramid& p, size_t i) {
    t.text(std::string(i > 0 ? "," : "") + "{\"bucketCount\":" + std::to_string(p.pyramid[i].bucketCount) + ",\"peaks\":");
    t.points(p.pyramid[i].peaks);
    t.text("}");
}

}  // namespace

// Ends inside the open "pyramid" array, right after level 0, or right after "[" when there are no
// levels. The rest writer closes the array, so both must be appended to the same text in this
// order.
void write_waveform_head_json(std::string& out, const WaveformPyramid& p) {
    PointText t;
    t.text("{\"durationSeconds\":" + format_f64(p.durationSeconds) + ",\"sampleRate\":" + std::to_string(p.sampleRate) +
           ",\"peaks\":");
    t.points(p.peaks);
    t.text(",\"pyramid\":[");
    if (!p.pyramid.empty()) add_level(t, p, 0);
    t.append_to(out);
}

void write_waveform_rest_json(std::string& out, const WaveformPyramid& p) {
    PointText t;
    // Covers the levels from index 1 on; for an empty pyramid it writes only "]}", which gives
    // "pyramid":[].
    for (size_t i = 1; i < p.pyramid.size(); ++i) add_level(t, p, i);
    t.text("]}");
    t.append_to(out);
}

void write_waveform_pyramid_json(std::string& out, const WaveformPyramid& p) {
    write_waveform_head_json(out, p);
    write_waveform_rest_json(out, p);
}

void write_pcm_detail_json(std::string& out, const PcmDetail& d) {
    // Reserves about 12 bytes per sample, plus 64 for the keys and numbers around them.
    out.reserve(out.size() + d.samples.size() * 12 + 64);
    JsonWriter w(out);
    w.begin_object().field("sampleRate", d.sampleRate).field("startSeconds", d.startSeconds).key("samples").begin_array();
    for (float v : d.samples) w.value(v);
    w.end_array().end_object();
}

void register_waveform_commands(CommandTable& t) {
    // The overview's part of the answer goes ahead: the page draws it while the other
    // levels, almost all of the text, are written and sent.
    t.add_headed("get_waveform_analysis", RunsOn::OffTheLoop,
                 [](const Args& a, AppHandle&, const AnswerHead& head) -> Result<Answer> {
                     // Any failure returns its error before the head is sent.
                     auto path = a.path("filePath", "Could not open audio file: ");
                     if (!path) return std::move(path).take_error();
                     auto pyramid = analyze_waveform(*path);
                     if (!pyramid) return std::move(pyramid).take_error();
                     std::string start;
                     write_waveform_head_json(start, *pyramid);
                     head(std::move(start));
                     // On half the processors: the page draws the overview meanwhile.
                     std::string rest;
                     // Always at least one thread: 8 threads give 4, and 1 thread gives max(1, 0)
                     // = 1.
                     tbb::task_arena half(std::max(1, tbb::this_task_arena::max_concurrency() / 2));
                     half.execute([&] { write_waveform_rest_json(rest, *pyramid); });
                     return Answer::json(std::move(rest));
                 });
    // Arguments are read in order, and the first one that fails to read gives the error.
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
