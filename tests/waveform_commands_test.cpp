/*
 * Tests the JSON text of waveform results and the two commands that return them. Writer tests
 * compare whole strings, so key order, number forms and the split of the output into a head and a
 * rest are pinned byte for byte. Command tests feed request lines to run_invoke and read the
 * answers in two ways: parsed, through json_lines and answer_for, to check values, and as raw
 * lines, through raw_answer, where the exact start of the text matters. Error answers are matched
 * by their full message or by its prefix.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "api/waveform_commands.h"
#include "base/json_writer.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"

using namespace kltest;
using nlohmann::json;

namespace {

// Builds one request line with the command name under "cmd" and its arguments under "args".
std::string cmd(const std::string& name, const json& args) { return json{{"cmd", name}, {"args", args}}.dump(); }

// The raw text of the n-th answer line of a command.
std::string raw_answer(const std::string& out, const std::string& name, int n = 0) {
    std::istringstream in(out);
    std::string line;
    // The name goes through json(...).dump() so it is quoted and escaped as the answer writes it;
    // the closing quote and comma stop a shorter name from matching a longer one.
    const std::string prefix = "{\"cmd\":" + json(name).dump() + ",";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0 && n-- == 0) return line;
    // An empty string means there are fewer than n + 1 such answers, so the callers' rfind(..., 0)
    // == 0 checks fail.
    return {};
}

}  // namespace

// Pins the exact text: keys in a fixed order, doubles always written with a decimal point (2.0,
// -1.0), integers such as sampleRate and bucketCount without one, and a NaN sample written as
// null.
TEST(WaveformJson, KeyOrderAndNumberForms) {
    kl::WaveformPyramid p;
    p.durationSeconds = 2.0;
    p.sampleRate = 44100;
    // Fields are min, max, rms, low, mid, high, then sub-peaks; sub-peaks carry the same six
    // fields but no nested subPeaks key.
    kl::WaveformPoint pt{-0.5f, 0.25f, 0.1f, 0.6f, 0.3f, 0.1f, {{-0.5f, 0.25f, 0.1f, 0.6f, 0.3f, 0.1f}}};
    p.peaks = {pt};
    p.pyramid = {kl::PyramidLevel{1, {pt}}};
    std::string out;
    kl::write_waveform_pyramid_json(out, p);
    const std::string point =
        R"({"min":-0.5,"max":0.25,"rms":0.1,"low":0.6,"mid":0.3,"high":0.1,"subPeaks":[{"min":-0.5,"max":0.25,"rms":0.1,"low":0.6,"mid":0.3,"high":0.1}]})";
    EXPECT_EQ(out, R"({"durationSeconds":2.0,"sampleRate":44100,"peaks":[)" + point +
                       R"(],"pyramid":[{"bucketCount":1,"peaks":[)" + point + "]}]}");

    kl::PcmDetail d{8000, 0.75, {0.1f, -1.0f, std::nanf("")}};
    std::string pd;
    kl::write_pcm_detail_json(pd, d);
    EXPECT_EQ(pd, R"({"sampleRate":8000,"startSeconds":0.75,"samples":[0.1,-1.0,null]})");
}

// Long lists are written in runs on several threads: the joined text is the one a single
// writer makes, point for point.
TEST(WaveformJson, LongListsJoinToTheTextOfOneWriter) {
    kl::WaveformPyramid p;
    p.durationSeconds = 300.0;
    p.sampleRate = 48000;
    // Values cycle every 977 points and each point has four sub-peaks, so neighbouring runs differ
    // and a misplaced or repeated run changes the text.
    auto points = [](size_t n, float scale) {
        std::vector<kl::WaveformPoint> v;
        for (size_t i = 0; i < n; ++i) {
            float x = scale * static_cast<float>(i % 977) / 977.0f;
            kl::WaveformPoint pt{-x, x, x / 3, 0.5f, 0.25f + x / 10, 0.125f, {}};
            for (int k = 0; k < 4; ++k) pt.subPeaks.push_back({-x, x * k, x / 7, 0.1f * k, 0.2f, 0.3f});
            v.push_back(pt);
        }
        return v;
    };
    p.peaks = points(1200, 1.0f);
    // Levels of 300, 0, 9001 and 4096 points give lists of unrelated lengths plus an empty one, so
    // runs of any length end unevenly.
    p.pyramid = {kl::PyramidLevel{300, points(300, 0.5f)}, kl::PyramidLevel{0, {}}, kl::PyramidLevel{9001, points(9001, 0.9f)},
                 kl::PyramidLevel{4096, points(4096, 0.7f)}};
    // The expected text is built by one JsonWriter writing the same structure in order.
    std::string expected;
    kl::JsonWriter w(expected);
    w.begin_object().field("durationSeconds", p.durationSeconds).field("sampleRate", p.sampleRate);
    kl::serialize_waveform_point(w, p.peaks);
    w.key("pyramid").begin_array();
    for (const auto& level : p.pyramid) {
        w.begin_object().field("bucketCount", level.bucketCount);
        kl::serialize_waveform_point(w, level.peaks);
        w.end_object();
    }
    w.end_array().end_object();

    // The output starts non-empty to show the writer appends; substr(7) skips the seven characters
    // of "prefix:" before validating.
    std::string out = "prefix:";
    kl::write_waveform_pyramid_json(out, p);
    EXPECT_EQ(out, "prefix:" + expected);
    EXPECT_TRUE(json::accept(out.substr(7)));

    // The head ends with the coarsest level: closed, it is the overview alone; the rest
    // completes it to the same text.
    std::string head, rest;
    kl::write_waveform_head_json(head, p);
    kl::write_waveform_rest_json(rest, p);
    EXPECT_EQ(head + rest, expected);
    // Appending "]}" closes the pyramid array and the object, so the head parses with only
    // pyramid[0], the same as the full text's first level, and already holds all 1200 top-level
    // peaks.
    const json overview = json::parse(head + "]}");
    ASSERT_EQ(overview["pyramid"].size(), 1u);
    EXPECT_EQ(overview["pyramid"][0], json::parse(expected)["pyramid"][0]);
    EXPECT_EQ(overview["peaks"].size(), 1200u);

    // A default pyramid still yields a complete object: zero duration as 0.0, zero rate and two
    // empty arrays.
    kl::WaveformPyramid none;
    head.clear();
    rest.clear();
    kl::write_waveform_head_json(head, none);
    kl::write_waveform_rest_json(rest, none);
    EXPECT_EQ(head + rest, R"({"durationSeconds":0.0,"sampleRate":0,"peaks":[],"pyramid":[]})");
}

// Three encodings of the same 3-second noise each get both commands in one run; answer index i
// belongs to files[i].
TEST(WaveformCommands, AnswerForMp3FlacAndApe) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "3", 44100, 2, 16, "pinknoise", "vol 0.3");
    std::vector<fs::path> files = {encode(wav, Codec::Mp3, dir / "a.mp3"), encode(wav, Codec::Flac, dir / "a.flac"),
                                   encode(wav, Codec::Ape, dir / "a.ape")};
    std::vector<std::string> lines;
    for (const auto& f : files) {
        lines.push_back(cmd("get_waveform_analysis", {{"filePath", f.string()}}));
        lines.push_back(cmd("get_pcm_detail",
                            {{"filePath", f.string()}, {"centerSeconds", 1.5}, {"windowSeconds", 0.5}, {"maxSamples", 256}}));
    }
    auto r = run_invoke(dir / "home", lines);
    ASSERT_EQ(r.status, 0) << r.err;
    auto parsed = json_lines(r.out);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(files[i].string());
        const std::string wave = raw_answer(r.out, "get_waveform_analysis", i);
        // Checked on the raw line because key order is lost once parsed: cmd, then ok, then
        // durationSeconds first.
        ASSERT_EQ(wave.rfind(R"({"cmd":"get_waveform_analysis","ok":{"durationSeconds":)", 0), 0u) << wave.substr(0, 200);
        const json w = answer_for(parsed, "get_waveform_analysis", i)["ok"];
        EXPECT_NEAR(w["durationSeconds"].get<double>(), 3.0, 0.06);
        EXPECT_EQ(w["sampleRate"], 44100);
        ASSERT_EQ(w["pyramid"].size(), 6u);
        // The top-level peaks are the same list as level 1, and level 0 holds exactly bucketCount
        // points.
        EXPECT_EQ(w["peaks"], w["pyramid"][1]["peaks"]);
        EXPECT_EQ(w["pyramid"][0]["bucketCount"].get<size_t>(), w["pyramid"][0]["peaks"].size());
        EXPECT_NE(wave.find(R"({"bucketCount":)"), std::string::npos);
        EXPECT_NE(wave.find(R"("subPeaks":[{"min":)"), std::string::npos);

        const std::string pcm = raw_answer(r.out, "get_pcm_detail", i);
        ASSERT_EQ(pcm.rfind(R"({"cmd":"get_pcm_detail","ok":{"sampleRate":44100,"startSeconds":)", 0), 0u) << pcm.substr(0, 200);
        EXPECT_NE(pcm.find(R"(,"samples":[)"), std::string::npos);
        const json p = answer_for(parsed, "get_pcm_detail", i)["ok"];
        EXPECT_EQ(p["samples"].size(), 256u);
        // start = center − window/2 = 1.5 − 0.25 = 1.25 s, with 0.03 s of slack for where decoding
        // lands.
        EXPECT_NEAR(p["startSeconds"].get<double>(), 1.25, 0.03);
    }
}

// Every request still gets an answer line and the process exits with status 0 even when each
// command fails; failures come back per line under "err".
TEST(WaveformCommands, BadFilesAndArgumentsGiveErrorTexts) {
    TempDir dir;
    auto wav = make_wav(dir / "a.wav", "2", 44100, 2, 16, "pinknoise", "vol 0.3");
    auto mp3 = encode(wav, Codec::Mp3, dir / "a.mp3");
    write_file(dir / "text.mp3", "this is a text file, not an mp3\n");
    // A real MP3 cut to its first 100 bytes.
    write_file(dir / "cut.mp3", read_file(mp3).substr(0, 100));
    const std::string missing = (dir / "missing.mp3").string();
    auto both = [&](const fs::path& f) {
        return std::vector<std::string>{
            cmd("get_waveform_analysis", {{"filePath", f.string()}}),
            cmd("get_pcm_detail", {{"filePath", f.string()}, {"centerSeconds", 1}, {"windowSeconds", 1}, {"maxSamples", 10}})};
    };
    std::vector<std::string> lines;
    // Per command, answers 0, 1 and 2 are the missing, text and cut files; the two maxSamples
    // requests become get_pcm_detail answers 3 and 4, and the argument-less request becomes
    // get_waveform_analysis answer 3.
    for (const fs::path& f : {fs::path(missing), dir / "text.mp3", dir / "cut.mp3"}) {
        auto l = both(f);
        lines.insert(lines.end(), l.begin(), l.end());
    }
    lines.push_back(cmd("get_pcm_detail", {{"filePath", mp3.string()}, {"centerSeconds", 1}, {"windowSeconds", 1}, {"maxSamples", -3}}));
    lines.push_back(cmd("get_pcm_detail", {{"filePath", mp3.string()}, {"centerSeconds", 1}, {"windowSeconds", 1}, {"maxSamples", 2.5}}));
    lines.push_back(cmd("get_waveform_analysis", json::object()));
    auto r = run_invoke(dir / "home", lines);
    ASSERT_EQ(r.status, 0) << r.err;
    auto parsed = json_lines(r.out);

    for (const char* c : {"get_waveform_analysis", "get_pcm_detail"}) {
        // The missing file gives a fixed message; the unreadable ones are matched only by prefix,
        // since the rest of their text is not pinned.
        EXPECT_EQ(answer_for(parsed, c, 0)["err"], "Could not open audio file: No such file or directory");
        for (int n : {1, 2}) {
            const json a = answer_for(parsed, c, n);
            ASSERT_TRUE(a.contains("err")) << a.dump();
            EXPECT_EQ(a["err"].get<std::string>().rfind("Could not identify audio file: ", 0), 0u) << a.dump();
        }
    }
    // A negative and a fractional maxSamples are both rejected with a message naming the key and
    // the command.
    for (int n : {3, 4}) {
        const json a = answer_for(parsed, "get_pcm_detail", n);
        ASSERT_TRUE(a.contains("err")) << a.dump();
        EXPECT_EQ(a["err"].get<std::string>().rfind("invalid args `maxSamples` for command `get_pcm_detail`: ", 0), 0u)
            << a.dump();
    }
    EXPECT_EQ(answer_for(parsed, "get_waveform_analysis", 3)["err"],
              "invalid args `filePath` for command `get_waveform_analysis`: command get_waveform_analysis missing required key filePath");
}
