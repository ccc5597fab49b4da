// The scan commands through kl-invoke: start_scan on generated folder trees, its
// argument errors, and pause, cancel and exit while a scan runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <limits>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "support/audio_fixtures.h"
#include "support/invoke_session.h"
#include "support/test_support.h"

using kltest::answer_for;
using kltest::json_lines;
using kltest::kDefaultScanSettings;
using kltest::run_invoke;
using kltest::TempDir;
using kltest::write_file;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Settings are spliced in as raw text, so tests can pass a malformed value such as "[1,2]" or a
// bare array. deepScan and aiScan are always false here.
std::string start_line(const std::vector<std::string>& dirs, bool quick, const std::string& settings = kDefaultScanSettings) {
    return R"({"cmd":"start_scan","args":{"directories":)" + json(dirs).dump() + R"(,"settings":)" + settings +
           R"(,"quickScan":)" + (quick ? "true" : "false") + R"(,"deepScan":false,"aiScan":false}})";
}

// Each byte is the low 8 bits of one mt19937 output. The same seed gives the same bytes, so two
// files written from one call are exact duplicates.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Keeps only the payloads of scan-progress events, in the order they were printed.
std::vector<json> progress(const std::vector<json>& lines) {
    std::vector<json> v;
    for (const auto& l : lines) {
        if (l.value("event", "") == "scan-progress") v.push_back(l["payload"]);
    }
    return v;
}

// Index of the first line matching pred, or -1.
template <class F>
int index_of(const std::vector<json>& lines, F pred) {
    // Returns int rather than size_t so that -1 can mean no match.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (pred(lines[i])) return static_cast<int>(i);
    }
    return -1;
}

// Reads on once a scan-progress event of this phase has come (or the time is up).
std::string await_line(const std::string& phase, int64_t timeout_ms = 60000) {
    // The await line gets its own answer, carrying "ok" or an "err" timeout message, and the tests
    // tell it apart from other lines by its "await" key.
    return json{{"await", "scan-progress"}, {"where", {{"phase", phase}}}, {"timeoutMs", timeout_ms}}.dump();
}

// Either terminal phase, Completed or Cancelled, counts as the end of a scan.
bool is_end_event(const json& l) {
    if (l.value("event", "") != "scan-progress") return false;
    auto phase = l["payload"]["phase"];
    return phase == "Completed" || phase == "Cancelled";
}

// The error_code overload turns a missing log folder into an empty list instead of an exception.
std::vector<fs::path> logs_in(const fs::path& home) {
    std::vector<fs::path> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "Desktop/Kestralune Scan Logs", ec)) v.push_back(e.path());
    return v;
}

// A fresh home folder for run_invoke, with Desktop created in advance so that the report and the
// logs have somewhere to go.
struct Home {
    TempDir dir;
    Home() { fs::create_directories(dir / "Desktop"); }
    const fs::path& path() const { return dir.path(); }
};

}  // namespace

// The roots are listed b before a, with a missing third root. The tree adds a hard link, a file
// symlink, directory links back to ".." that form loops, a broken link, a FIFO and a non-audio
// file.
TEST(StartScan, QuickScanOfATreeWithLinksAndOddEntries) {
    Home home;
    TempDir music;
    const std::string same = random_bytes(300000, 1);
    write_file(music / "b/x.mp3", same);
    write_file(music / "a/x.mp3", same);
    write_file(music / "a/text.flac", "this is not audio at all");
    fs::create_hard_link(music / "a/text.flac", music / "b/hardlink.flac");
    fs::create_symlink(music / "a/x.mp3", music / "b/filelink.mp3");
    fs::create_directory_symlink("..", music / "a/up");
    fs::create_directories(music / "b/deep");
    fs::create_directory_symlink("..", music / "b/deep/back");
    fs::create_symlink(music / "gone.mp3", music / "a/broken.mp3");
    // A FIFO blocks on open until a writer appears, so the 20 s bound below would catch a scan
    // that tried to read it.
    ASSERT_EQ(mkfifo((music / "a/pipe.mp3").c_str(), 0644), 0);
    write_file(music / "a/notes.txt", "x");

    auto start = std::chrono::steady_clock::now();
    auto r = run_invoke(home.path(), {start_line({(music / "b").string(), (music / "a").string(),
                                                  (music / "missing").string()},
                                                 true)});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    json ans = answer_for(lines, "start_scan");
    ASSERT_TRUE(ans.contains("ok")) << r.out;
    const json& res = ans["ok"];

    // Although b was listed first, a/x.mp3 is the kept member, and the copy under b is the one
    // selected for deletion.
    ASSERT_EQ(res["duplicateGroups"].size(), 1u);
    const json& members = res["duplicateGroups"][0]["files"];
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]["filePath"], (music / "a/x.mp3").string());
    EXPECT_EQ(members[0]["isSelectedForDeletion"], false);
    EXPECT_EQ(members[1]["filePath"], (music / "b/x.mp3").string());
    EXPECT_EQ(members[1]["isSelectedForDeletion"], true);
    EXPECT_EQ(members[1]["similarityToPivot"], 100.0);

    ASSERT_EQ(res["exactDuplicateGroups"].size(), 1u);
    std::string hash = res["exactDuplicateGroups"][0]["hash"];
    // The hash is 16 uppercase hexadecimal digits.
    EXPECT_EQ(hash.size(), 16u);
    EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(res["exactDuplicateGroups"][0]["files"].size(), 1u);

    // The text file named .flac is listed once (under one of its two names), the kept file
    // as Healthy and the other copy as Exact Duplicate; links, the FIFO and the loops add nothing.
    std::map<std::string, std::string> status;
    for (const auto& f : res["scannedFiles"]) status[f["filePath"]] = f["status"];
    // Three entries in all: both x.mp3 copies and one name of the text file.
    ASSERT_EQ(status.size(), 3u) << res["scannedFiles"].dump();
    EXPECT_EQ(status[(music / "a/x.mp3").string()], "Healthy");
    EXPECT_EQ(status[(music / "b/x.mp3").string()], "Exact Duplicate");
    EXPECT_TRUE(status.count((music / "a/text.flac").string()) + status.count((music / "b/hardlink.flac").string()) == 1);
    EXPECT_EQ(res["scannedFiles"].back()["filePath"], (music / "b/x.mp3").string());

    // The end, then the details of the group's two members, with the end's counts.
    auto ev = progress(lines);
    // Five events: one ScanningDirectories, one "Scan completed.", then "Preparing results: 0 /
    // 2", "1 / 2" and "2 / 2", since k - 2 runs from 0 to 2 over k = 2 to 4.
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0]["phase"], "ScanningDirectories");
    EXPECT_EQ(ev[1]["currentFile"], "Scan completed.");
    for (size_t k = 1; k < ev.size(); ++k) {
        EXPECT_EQ(ev[k]["phase"], "Completed");
        // All four Completed events carry the same final counts.
        EXPECT_EQ(ev[k]["totalFiles"], 2);
        EXPECT_EQ(ev[k]["filesProcessed"], 2);
        EXPECT_EQ(ev[k]["groupsFound"], 1);
        if (k > 1) {
            EXPECT_EQ(ev[k]["currentFile"], "Preparing results: " + std::to_string(k - 2) + " / 2");
        }
    }

    std::string report = kltest::read_file(home.path() / "Desktop/Kestralune_Scan_Report.txt");
    EXPECT_NE(report.find("Total Scanned Files: 2\n"), std::string::npos) << report;
    auto logs = logs_in(home.path());
    ASSERT_EQ(logs.size(), 1u);
    json log = json::parse(kltest::read_file(logs[0]));
    EXPECT_EQ(log["total_groups"], 1);
    EXPECT_EQ(log["groups"][0]["pivot_file"]["path"], (music / "a/x.mp3").string());
    EXPECT_EQ(log["groups"][0]["duplicates"][0]["similarity_to_pivot"], 100.0);
}

TEST(StartScan, EmptyFolderListAndMissingFolders) {
    // An empty root list and a root that does not exist must both produce the same empty result.
    for (const std::vector<std::string>& dirs : {std::vector<std::string>{}, std::vector<std::string>{"/no/such/dir"}}) {
        Home home;
        auto r = run_invoke(home.path(), {start_line(dirs, true)});
        ASSERT_EQ(r.status, 0) << r.err;
        auto lines = json_lines(r.out);
        // Matched as one exact substring, which fixes the key order and the 0.0 velocity.
        EXPECT_NE(r.out.find(R"({"cmd":"start_scan","ok":{"duplicateGroups":[],"exactDuplicateGroups":[],)"
                             R"("scannedFiles":[],"executionVelocity":0.0}})"),
                  std::string::npos)
            << r.out;
        auto ev = progress(lines);
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_NE(r.out.find(R"({"phase":"Completed","totalFiles":0,"filesProcessed":0,)"
                             R"("currentFile":"Scan completed. No files found.","groupsFound":0})"),
                  std::string::npos);
        // A scan with zero groups still writes one log and one report.
        auto logs = logs_in(home.path());
        ASSERT_EQ(logs.size(), 1u);
        json log = json::parse(kltest::read_file(logs[0]));
        EXPECT_EQ(log["total_groups"], 0);
        EXPECT_EQ(log["groups"], json::array());
        EXPECT_TRUE(fs::exists(home.path() / "Desktop/Kestralune_Scan_Report.txt"));
    }
}

TEST(StartScan, ArgumentErrorsAndIdleControls) {
    Home home;
    // The full settings object with one field removed, so the error names that missing field.
    json ten = json::parse(kDefaultScanSettings);
    ten.erase("silenceThreshold");
    // Ten elements, where the array form of the settings needs eleven.
    const std::string arr10 = R"([20,10,5,10,0,["mp3"],3600,700,5,0.0001])";
    struct Case {
        std::string line;
        std::string err;
    };
    const Case cases[] = {
        {start_line({"/x"}, true, arr10),
         "invalid args `settings` for command `start_scan`: invalid length 10, expected struct ScanSettings with 11 "
         "elements"},
        {start_line({"/x"}, true, ten.dump()),
         "invalid args `settings` for command `start_scan`: missing field `silenceThreshold`"},
        {R"({"cmd":"start_scan","args":{"settings":)" + std::string(kDefaultScanSettings) +
             R"(,"quickScan":true,"deepScan":false,"aiScan":false}})",
         "invalid args `directories` for command `start_scan`: command start_scan missing required key directories"},
        {R"({"cmd":"start_scan","args":{"directories":["/x"],"settings":)" + std::string(kDefaultScanSettings) +
             R"(,"quickScan":true,"deepScan":false}})",
         "invalid args `aiScan` for command `start_scan`: command start_scan missing required key aiScan"},
        {R"({"cmd":"start_scan","args":{"directories":"/x","settings":{},"quickScan":1}})",
         "invalid args `directories` for command `start_scan`: invalid type: string \"/x\", expected a sequence"},
        {R"({"cmd":"pause_scan","args":{}})",
         "invalid args `pause` for command `pause_scan`: command pause_scan missing required key pause"},
    };
    std::vector<std::string> input;
    for (const auto& c : cases) input.push_back(c.line);
    // Two pauses and two cancels while no scan runs. Each is answered with null, and each valid
    // pause prints its toggle line.
    input.push_back(R"({"cmd":"pause_scan","args":{"pause":true}})");
    input.push_back(R"({"cmd":"pause_scan","args":{"pause":true}})");
    input.push_back(R"({"cmd":"cancel_scan","args":{}})");
    input.push_back(R"({"cmd":"cancel_scan","args":{}})");
    auto r = run_invoke(home.path(), input);
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    // A multiset, because the answers can arrive in any order and each error must appear exactly
    // once.
    std::multiset<std::string> expected, got;
    for (const auto& c : cases) expected.insert(c.err);
    for (const auto& l : lines) {
        if (l.contains("err")) got.insert(l["err"].get<std::string>());
    }
    EXPECT_EQ(got, expected);
    // Answer 0 of pause_scan is the error case above, so answer 1 is the first valid pause.
    EXPECT_EQ(answer_for(lines, "pause_scan", 1)["ok"], nullptr);
    EXPECT_EQ(answer_for(lines, "cancel_scan", 0)["ok"], nullptr);
    EXPECT_EQ(answer_for(lines, "cancel_scan", 1)["ok"], nullptr);
    EXPECT_TRUE(progress(lines).empty());  // nothing of a scan started
    size_t toggles = 0;
    // Pausing twice prints the toggle line twice, even though the second pause changes nothing.
    for (size_t p = r.out.find("Scan paused state toggled: true\n"); p != std::string::npos;
         p = r.out.find("Scan paused state toggled: true\n", p + 1)) {
        ++toggles;
    }
    EXPECT_EQ(toggles, 2u);
}

// A tree that takes a noticeable time to walk: many hard links of one small file.
class RunningScan : public ::testing::Test {
protected:
    // Built once for the whole suite: 250 folders, each holding a seed file and 1000 hard links to
    // it. That gives 250,250 names but only 250 distinct files, so the walk is long while disk use
    // stays small.
    static void SetUpTestSuite() {
        big_ = new TempDir();
        for (int d = 0; d < 250; ++d) {
            fs::path dir = *big_ / ("d" + std::to_string(d));
            write_file(dir / "seed.mp3", "seed");
            for (int f = 0; f < 1000; ++f) {
                ASSERT_EQ(::link((dir / "seed.mp3").c_str(), (dir / ("f" + std::to_string(f) + ".mp3")).c_str()), 0);
            }
        }
        small_ = new TempDir();
        write_file(*small_ / "one.mp3", "one");
    }
    static void TearDownTestSuite() {
        delete big_;
        delete small_;
    }
    static std::string big() { return big_->path().string(); }
    static std::string small() { return small_->path().string(); }

    static TempDir* big_;
    static TempDir* small_;
};

TempDir* RunningScan::big_ = nullptr;
TempDir* RunningScan::small_ = nullptr;

TEST_F(RunningScan, PauseHoldsTheScanAndABadStartLeavesItAlone) {
    Home home;
    // One root, so that only the walk's own pause can hold the scan.
    auto r = run_invoke(home.path(), {start_line({big()}, false), await_line("ScanningDirectories"),
                                      R"({"cmd":"pause_scan","args":{"pause":true}})",
                                      start_line({small()}, false, "[1,2]"), await_line("Completed", 2500),
                                      R"({"cmd":"pause_scan","args":{"pause":false}})"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    // The await that timed out, which proves the paused scan did not end.
    int held_at = index_of(lines, [](const json& l) { return l.contains("await") && l.contains("err"); });
    int end_at = index_of(lines, is_end_event);
    ASSERT_GE(held_at, 0) << "the scan ended while paused: " << r.out;
    EXPECT_EQ(lines[held_at]["err"], R"(no scan-progress event with {"phase":"Completed"} within 2500 ms)");
    ASSERT_GE(end_at, 0) << r.out;
    EXPECT_GT(end_at, held_at);
    EXPECT_EQ(lines[end_at]["payload"]["currentFile"], "Scan completed.");
    // The refused start is answered before the running scan completes, so its answer is index 0.
    EXPECT_NE(answer_for(lines, "start_scan", 0)["err"], nullptr);  // the refused one answers first
    json ok = answer_for(lines, "start_scan", 1)["ok"];
    ASSERT_TRUE(ok.is_object()) << r.out;
    EXPECT_EQ(ok["scannedFiles"].size(), 250u);  // one name of each linked file

    // Telemetry ticks come about five a second while the scan runs, and stop with it.
    auto is_tick = [](const json& l) { return l.value("event", "") == "kestralune-telemetry-tick"; };
    int answered_at = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].value("cmd", "") == "start_scan" && lines[i].contains("ok")) answered_at = static_cast<int>(i);
    }
    EXPECT_GE(std::count_if(lines.begin(), lines.end(), is_tick), 8);
    EXPECT_LE(std::count_if(lines.begin() + answered_at, lines.end(), is_tick), 1);
}

// What a reloaded page asks for: nothing before a scan and after its cancel; while it
// runs, its newest progress, its mode and its pause.
TEST_F(RunningScan, StatusTellsTheRunningScansProgressModeAndPause) {
    Home home;
    auto r = run_invoke(home.path(), {R"({"cmd":"get_scan_status","id":"before"})", start_line({big()}, true),
                                      await_line("ScanningDirectories"), R"({"cmd":"pause_scan","args":{"pause":true}})",
                                      R"({"cmd":"get_scan_status","id":"paused"})",
                                      R"({"cmd":"pause_scan","args":{"pause":false}})",
                                      R"({"cmd":"get_scan_status","id":"resumed"})", R"({"cmd":"cancel_scan","args":{}})",
                                      await_line("Cancelled"), R"({"cmd":"get_scan_status","id":"after"})"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    // An absent answer yields the string "no answer", so it fails a comparison with null instead
    // of passing it.
    auto status = [&](const std::string& id) {
        int at = index_of(lines, [&](const json& l) { return l.value("cmd", "") == "get_scan_status" && l["id"] == id; });
        return at < 0 ? json("no answer") : lines[at]["ok"];
    };
    EXPECT_EQ(status("before"), nullptr) << r.out;
    json paused = status("paused");
    ASSERT_TRUE(paused.is_object()) << r.out;
    EXPECT_EQ(paused["paused"], true);
    EXPECT_EQ(paused["quickScan"], true);
    EXPECT_EQ(paused["deepScan"], false);
    EXPECT_TRUE(paused["elapsedMs"].is_number_unsigned());
    // The walk reports nothing after its start until it has gone through the whole tree.
    EXPECT_EQ(paused["progress"], json::parse(R"({"phase":"ScanningDirectories","totalFiles":0,"filesProcessed":0,)"
                                              R"("currentFile":"Scanning directories...","groupsFound":0})"));
    EXPECT_EQ(status("resumed")["paused"], false) << r.out;
    EXPECT_EQ(status("after"), nullptr) << r.out;
}

// The cancelled scan ends well within the time the same scan takes when nothing stops it,
// measured here first (start-up included), so that a loaded machine slows both alike.
TEST_F(RunningScan, CancelEndsTheScanPromptly) {
    // The time for the same scan run to its end, used below as the yardstick for how fast a cancel
    // must land.
    int64_t full_ms = 0;
    {
        Home full_home;
        const auto t0 = std::chrono::steady_clock::now();
        auto full = run_invoke(full_home.path(), {start_line({big(), small()}, true)});
        full_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_EQ(full.status, 0) << full.err;
        ASSERT_GE(index_of(json_lines(full.out), is_end_event), 0) << full.out;
    }
    // A third of the full run, but never less than 300 ms: a 1200 ms run allows 400 ms, and a 600
    // ms run allows 300 ms.
    const int64_t wait_ms = std::max<int64_t>(300, full_ms / 3);
    Home home;
    auto r = run_invoke(home.path(), {start_line({big(), small()}, true), await_line("ScanningDirectories"),
                                      R"({"cmd":"cancel_scan","args":{}})", await_line("Cancelled", wait_ms)});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    // An await answered with ok means Cancelled arrived within wait_ms.
    int cancelled_at = index_of(lines, [](const json& l) { return l.contains("await") && l.contains("ok"); });
    EXPECT_GE(cancelled_at, 0) << "not cancelled within " << wait_ms << " ms; the whole scan took " << full_ms
                               << " ms: " << r.out;
    // Cancelled during the walk, so all counts are still zero.
    EXPECT_NE(r.out.find(R"({"phase":"Cancelled","totalFiles":0,"filesProcessed":0,)"
                         R"("currentFile":"Scan cancelled","groupsFound":0})"),
              std::string::npos);
    EXPECT_NE(r.out.find(R"({"cmd":"start_scan","ok":{"duplicateGroups":[],"exactDuplicateGroups":[],)"
                         R"("scannedFiles":[],"executionVelocity":0.0}})"),
              std::string::npos);
    EXPECT_EQ(logs_in(home.path()).size(), 1u);  // a cancelled scan still logs its (empty) result
}

TEST_F(RunningScan, ANewScanReplacesAPausedOne) {
    Home home;
    // The first scan is held paused a moment before the second one starts.
    auto r = run_invoke(home.path(), {start_line({big(), small()}, false), await_line("ScanningDirectories"),
                                      R"({"cmd":"pause_scan","args":{"pause":true}})", await_line("Completed", 200),
                                      start_line({small()}, false)});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    EXPECT_GE(index_of(lines, [](const json& l) { return l.contains("await") && l.contains("err"); }), 0)
        << "the paused scan ended: " << r.out;
    json first = answer_for(lines, "start_scan", 0)["ok"];
    json second = answer_for(lines, "start_scan", 1)["ok"];
    ASSERT_TRUE(first.is_object() && second.is_object()) << r.out;
    // Both answered: the older one with nothing, the newer with its file.
    std::vector<size_t> sizes{first["scannedFiles"].size(), second["scannedFiles"].size()};
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{0, 1}));
    auto ev = progress(lines);
    // Exactly one scan ends Cancelled and exactly one ends Completed.
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const json& e) { return e["phase"] == "Cancelled"; }), 1);
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const json& e) { return e["phase"] == "Completed"; }), 1);
    // Two scans finishing within moments of each other: two logs, neither replaced.
    EXPECT_EQ(logs_in(home.path()).size(), 2u);
}

TEST_F(RunningScan, ExitStopsTheScanAndEndsTheProcess) {
    {
        Home home;
        auto t0 = std::chrono::steady_clock::now();
        // An exit with no scan running still takes at least 500 ms before the process ends.
        auto r = run_invoke(home.path(), {R"({"cmd":"exit_application_gracefully","args":{}})"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    }
    {
        Home home;
        auto r = run_invoke(home.path(), {start_line({big(), small()}, true), await_line("ScanningDirectories"),
                                          R"({"cmd":"exit_application_gracefully","args":{}})"});
        EXPECT_EQ(r.status, 0) << r.err;
        auto lines = json_lines(r.out);
        // Exiting mid-scan must first emit a Cancelled end event.
        EXPECT_GE(index_of(lines, [](const json& l) { return is_end_event(l) && l["payload"]["phase"] == "Cancelled"; }),
                  0)
            << r.out;
    }
}

// A logout, `kill`, a service manager or Ctrl-C ends kl-invoke as exit_application_gracefully
// does, while a scan fingerprints and writes cache rows: the scan is cancelled, the process
// ends with 0 within 2 s, and the database is whole with its vault records.
TEST(TerminationSignals, EndTheProcessLikeAGracefulExitDuringAScan) {
    TempDir music;
    // 48 thirty-second tones, each at a different frequency (200 Hz, 237 Hz and so on up to 1939
    // Hz), so the scan finds no groups.
    for (int i = 0; i < 48; ++i) {
        kltest::make_wav(music / ("tone" + std::to_string(i) + ".wav"), "30", 22050, 1, 16,
                         "sine " + std::to_string(200 + 37 * i));
    }
    const json args = {{"directories", {music.path().string()}},
                       {"settings", json::parse(kDefaultScanSettings)},
                       {"quickScan", false},
                       {"deepScan", false},
                       {"aiScan", true}};
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Home home;
        const fs::path db = home.path() / ".local/share/com.kestralune.app/fingerprint_cache_v2.db";
        // A run with no input creates the database, so the vault row can be inserted before the
        // test run starts.
        ASSERT_EQ(run_invoke(home.path(), {}).status, 0);
        kltest::run_or_fail("sqlite3 '" + db.string() +
                            "' \"INSERT INTO QuarantinedFiles VALUES ('/m/b.mp3','/v/m/b.mp3','b.mp3');\"");

        std::chrono::steady_clock::time_point signalled;
        int status = -1;
        std::vector<std::string> lines;
        {
            kltest::InvokeSession s(home.path());
            s.send("start_scan", args);
            // Once the first file is recorded, cache rows are being written.
            ASSERT_TRUE(s.await_event("kestralune-ledger-tick").contains("ok"));
            signalled = std::chrono::steady_clock::now();
            status = s.signal_and_wait(sig, 5);
            lines = s.other_lines();
        }
        EXPECT_EQ(status, 0);
        // Timed from before the signal, so the 2 s covers both the shutdown and the wait for it.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find(R"("currentFile":"Scan terminated. Found 0 groups from )") != std::string::npos;
        })) << "the scan was not cancelled: " << (lines.empty() ? "" : lines.back());

        auto check = kltest::run_process(
            {"/usr/bin/sqlite3", db.string(),
             "PRAGMA integrity_check; SELECT COUNT(*) FROM QuarantinedFiles; PRAGMA user_version;"});
        // Integrity "ok", the one vault row still present, and user_version 15.
        EXPECT_EQ(check.out, "ok\n1\n15\n") << check.err;
        // The next start finds nothing to repair or wipe.
        auto again = run_invoke(home.path(), {R"({"cmd":"check_cache_rebuilt"})"});
        // The cache needs no rebuild, and nothing is printed to stderr.
        EXPECT_EQ(answer_for(json_lines(again.out), "check_cache_rebuilt")["ok"], false) << again.out;
        EXPECT_EQ(again.err, "");
    }
}

// The Desktop comes from the user's folder settings, looked up once at set-up: two scans
// started together both write their logs there.
TEST(StartScan, ScansAtOnceLogToTheConfiguredDesktop) {
    TempDir home;
    // Points the Desktop at $HOME/Schreibtisch. Both logs must land there, and no Desktop folder
    // may be created.
    write_file(home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    fs::create_directories(home / "Schreibtisch");
    TempDir music;
    write_file(music / "a.mp3", random_bytes(2000, 1));
    auto r = run_invoke(home.path(), {start_line({music.path().string()}, true),
                                      start_line({music.path().string()}, true)});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    EXPECT_TRUE(answer_for(lines, "start_scan", 0).contains("ok")) << r.out;
    EXPECT_TRUE(answer_for(lines, "start_scan", 1).contains("ok")) << r.out;
    std::error_code ec;
    size_t logs = std::distance(fs::directory_iterator(home / "Schreibtisch/Kestralune Scan Logs", ec),
                                fs::directory_iterator());
    EXPECT_EQ(logs, 2u);
    EXPECT_FALSE(fs::exists(home / "Desktop"));
}

TEST(StartScan, ThreadCountsBeyondTheMachineNeverEndTheProcess) {
    Home home;
    TempDir music;
    const std::string same = random_bytes(2000, 5);
    write_file(music / "a.mp3", same);
    write_file(music / "b.mp3", same);
    json settings = json::parse(kDefaultScanSettings);
    // The largest possible thread count, with deepScan switched on by replacing the single
    // "deepScan":false in the request line.
    settings["maxThreads"] = std::numeric_limits<uint64_t>::max();
    std::string line = start_line({music.path().string()}, true, settings.dump());
    const std::string deep = std::string(R"("deepScan":false)");
    line.replace(line.find(deep), deep.size(), R"("deepScan":true)");
    auto r = run_invoke(home.path(), {line});
    ASSERT_EQ(r.status, 0) << r.err;
    json ans = answer_for(json_lines(r.out), "start_scan");
    ASSERT_TRUE(ans.contains("ok")) << r.out;
    // The exact pair is still grouped despite the thread count.
    EXPECT_EQ(ans["ok"]["exactDuplicateGroups"].size(), 1u);
}
