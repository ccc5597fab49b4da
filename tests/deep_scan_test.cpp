// Deep scans through kl-invoke on generated music: the same song as FLAC and 128 kbit/s
// MP3 grouped, an unrelated song apart, a corrupt file reported, files outside the
// duration limits left out, a FLAC without a stated length kept with its decoded length,
// and a second scan served from the fingerprint cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "support/audio_fixtures.h"
#include "support/music_fixtures.h"
#include "support/test_support.h"

using kltest::answer_for;
using kltest::json_lines;
using kltest::run_invoke;
using kltest::TempDir;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string deep_scan_line(const fs::path& dir) {
    return R"({"cmd":"start_scan","args":{"directories":)" + json({dir.string()}).dump() + R"(,"settings":)" +
           kltest::kDefaultScanSettings + R"(,"quickScan":false,"deepScan":true,"aiScan":false}})";
}

std::vector<json> payloads(const std::vector<json>& lines, const std::string& event) {
    std::vector<json> v;
    for (const auto& l : lines) {
        if (l.value("event", "") == event) v.push_back(l["payload"]);
    }
    return v;
}

size_t value_count(const std::string& csv) { return static_cast<size_t>(std::count(csv.begin(), csv.end(), ',')) + 1; }

struct Folder {
    TempDir dir;
    fs::path music = dir / "music";
    Folder() {
        using kltest::Codec;
        fs::create_directories(music);
        auto song = kltest::make_song(dir / "song.wav", 0);
        kltest::encode(song, Codec::Flac, music / "song.flac");
        kltest::run_or_fail("lame --quiet -b 128 " + kltest::sh_quote(song.string()) + " " +
                            kltest::sh_quote((music / "song.mp3").string()));
        kltest::encode(kltest::make_song(dir / "other.wav", 1), Codec::Flac, music / "other.flac");
        kltest::encode(kltest::make_song(dir / "third.wav", 2), Codec::Flac, music / "nolength.flac");
        kltest::clear_flac_length(music / "nolength.flac");
        kltest::write_file(music / "broken.mp3", "this is not audio\n");
        // 10 s exactly sits on the lower limit and passes; 5 s and 3601 s are outside.
        kltest::encode(kltest::make_melody(dir / "edge.wav", {"G3", "B3", "D4", "G4"}, 0.5, 5), Codec::Flac,
                       music / "edge.flac");
        kltest::encode(kltest::make_melody(dir / "short.wav", {"C4", "E4"}, 0.5, 5), Codec::Flac, music / "short.flac");
        kltest::make_long_wav(music / "long.wav", 3601, 8000);
    }
    std::string path(const std::string& name) const { return (music / name).string(); }
};

}  // namespace

TEST(DeepScan, GroupsOneSongAcrossFormatsAndRescansFromTheCache) {
    Folder f;
    TempDir home;
    fs::create_directories(home / "Desktop");
    const std::set<std::string> recorded{f.path("song.flac"), f.path("song.mp3"), f.path("other.flac"),
                                         f.path("nolength.flac"), f.path("edge.flac")};

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "cold scan" : "rescan");
        auto r = run_invoke(home.path(), {deep_scan_line(f.music)});
        ASSERT_EQ(r.status, 0) << r.err;
        auto lines = json_lines(r.out);
        json ans = answer_for(lines, "start_scan");
        ASSERT_TRUE(ans.contains("ok")) << r.out;
        const json& res = ans["ok"];

        // One group: the pivot at 100.0 and kept, the other encoding proposed for deletion.
        ASSERT_EQ(res["duplicateGroups"].size(), 1u) << res.dump();
        const json& group = res["duplicateGroups"][0]["files"];
        ASSERT_EQ(group.size(), 2u);
        std::set<std::string> members{group[0]["filePath"], group[1]["filePath"]};
        EXPECT_EQ(members, (std::set<std::string>{f.path("song.flac"), f.path("song.mp3")}));
        EXPECT_EQ(group[0]["similarityToPivot"], 100.0);
        EXPECT_NE(r.out.find(R"("similarityToPivot":100.0,"isSelectedForDeletion":false)"), std::string::npos);
        EXPECT_FALSE(group[0]["isSelectedForDeletion"]);
        EXPECT_TRUE(group[1]["isSelectedForDeletion"]);
        EXPECT_GE(group[1]["similarityToPivot"].get<double>(), 20.0);
        for (const auto& m : group) {
            EXPECT_EQ(value_count(m["waveformPeaks"]), 300u) << m["filePath"];
            EXPECT_NEAR(m["duration"].get<double>(), 28.8, 0.1);
            EXPECT_GT(m["bitrate"].get<uint32_t>(), 0u);
            EXPECT_GT(m["rmsLoudness"].get<double>(), 0.0);
        }

        // Every file is listed once; the corrupt one as such, the out-of-range ones not at all.
        std::map<std::string, json> listed;
        for (const auto& s : res["scannedFiles"]) listed[s["filePath"]] = s;
        std::set<std::string> paths;
        for (const auto& [p, s] : listed) paths.insert(p);
        std::set<std::string> expected = recorded;
        expected.insert(f.path("broken.mp3"));
        EXPECT_EQ(paths, expected);
        EXPECT_EQ(res["scannedFiles"].size(), expected.size());
        EXPECT_EQ(listed[f.path("broken.mp3")]["status"], "Corrupted");
        EXPECT_EQ(listed[f.path("song.flac")]["status"], "Duplicate");
        EXPECT_EQ(listed[f.path("other.flac")]["status"], "Healthy");
        // The FLAC that states no length is kept with its decoded length, also when it
        // comes back from the cache.
        EXPECT_NEAR(listed[f.path("nolength.flac")]["duration"].get<double>(), 28.8, 0.1);
        EXPECT_NEAR(listed[f.path("edge.flac")]["duration"].get<double>(), 10.0, 1e-9);

        // A ledger tick for every recorded file (0 ms when served by the cache), a
        // progress event for every file taken.
        auto ticks = payloads(lines, "kestralune-ledger-tick");
        std::set<std::string> ticked;
        for (const auto& t : ticks) {
            ticked.insert(f.path(t["filename"]));
            EXPECT_EQ(t["ext"], fs::path(t["filename"].get<std::string>()).extension().string().substr(1));
            EXPECT_GT(t["size_kb"].get<double>(), 0.0);
            if (run == 1) {
                EXPECT_EQ(t["ms"], 0) << t.dump();
            }
        }
        EXPECT_EQ(ticks.size(), recorded.size());
        EXPECT_EQ(ticked, recorded);
        std::set<std::string> taken;
        std::set<uint64_t> counts;
        for (const auto& p : payloads(lines, "scan-progress")) {
            if (p["phase"] != "Fingerprinting" || p["currentFile"] == "Preparing fingerprinting...") continue;
            taken.insert(p["currentFile"]);
            counts.insert(p["filesProcessed"].get<uint64_t>());
            EXPECT_EQ(p["totalFiles"], 8);
        }
        EXPECT_EQ(taken.size(), 8u);
        EXPECT_EQ(counts, (std::set<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        // The end, then the details of the group's two members, with the end's counts.
        auto progress = payloads(lines, "scan-progress");
        ASSERT_GE(progress.size(), 4u);
        std::vector<std::string> last;
        for (auto p = progress.end() - 4; p != progress.end(); ++p) {
            last.push_back((*p)["currentFile"]);
            EXPECT_EQ((*p)["phase"], "Completed");
            EXPECT_EQ((*p)["filesProcessed"], 8);
            EXPECT_EQ((*p)["groupsFound"], 1);
        }
        EXPECT_EQ(last, (std::vector<std::string>{"Scan finished! Found 1 groups.", "Preparing results: 0 / 2",
                                                  "Preparing results: 1 / 2", "Preparing results: 2 / 2"}));

        const std::string report = kltest::read_file(home / "Desktop/Kestralune_Scan_Report.txt");
        EXPECT_NE(report.find("Total Scanned Files: 8\nTotal Corrupted/Skipped Files: 1\n"), std::string::npos) << report;
        EXPECT_NE(report.find("File: " + f.path("broken.mp3") + "\nError: "), std::string::npos) << report;

        EXPECT_FALSE(payloads(lines, "kestralune-telemetry-tick").empty());
    }
}
