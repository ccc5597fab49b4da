// Member details on worker threads, on generated audio and real cache databases: any
// number of workers and any decode budget give the answer and the rows of one worker
// doing the members in group order; the page hears how many members are done; a cancel
// raised meanwhile changes nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/app.h"
#include "api/scan_codecs.h"
#include "api/scan_events.h"
#include "platform/storage_profile.h"
#include "scan/decode_budget.h"
#include "scan/driver.h"
#include "scan/file_facts.h"
#include "scan/member_details.h"
#include "store/database.h"
#include "store/fingerprint_cache.h"
#include "support/audio_fixtures.h"
#include "support/music_fixtures.h"
#include "support/test_support.h"

using kltest::TempDir;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A cache database file of its own.
struct Cache {
    TempDir dir;
    kl::DbManager db;

    Cache() {
        auto conn = std::make_shared<kl::LockedConnection>();
        auto h = kl::open_database_file(dir / "cache.db");
        EXPECT_TRUE(h.ok());
        conn->db = *h;
        EXPECT_TRUE(kl::open_cache_database(*conn).ok());
        db.connection = conn;
    }

    // Every row, every column, ordered by path.
    std::string dump() {
        std::lock_guard lock(db.connection->mutex);
        std::string out;
        auto row = [](void* o, int n, char** values, char**) {
            auto* s = static_cast<std::string*>(o);
            for (int i = 0; i < n; ++i) *s += std::string(values[i] ? values[i] : "NULL") + "|";
            *s += "\n";
            return 0;
        };
        EXPECT_EQ(sqlite3_exec(db.connection->db, "SELECT * FROM AudioFiles ORDER BY FilePath", row, &out, nullptr),
                  SQLITE_OK);
        return out;
    }
};

size_t value_count(const std::string& csv) {
    return csv.empty() ? 0 : static_cast<size_t>(std::count(csv.begin(), csv.end(), ',')) + 1;
}

// Short songs of different lengths and formats, shared by the tests of this file.
class Members : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        using kltest::Codec;
        const fs::path& d = dir_->path();
        kltest::encode(kltest::make_melody(d / "a.wav", {"C3", "E3", "G3", "C4"}, 0.5, 6), Codec::Flac, d / "a.flac");
        kltest::encode(kltest::make_melody(d / "b.wav", {"A2", "D3", "F3", "A3", "E3"}, 0.5, 8), Codec::Mp3, d / "b.mp3");
        kltest::encode(kltest::make_melody(d / "c.wav", {"E4", "B3", "G4", "D4"}, 0.5, 3), Codec::Vorbis, d / "c.ogg");
        kltest::encode(kltest::make_melody(d / "n.wav", {"G3", "B3", "D4"}, 0.5, 8), Codec::Flac, d / "nolength.flac");
        kltest::clear_flac_length(d / "nolength.flac");
        kltest::write_file(d / "broken.mp3", "this is not audio\n");
    }
    static void TearDownTestSuite() { delete dir_; }

    static fs::path song(const std::string& name) { return dir_->path() / name; }

    static TempDir* dir_;
};

TempDir* Members::dir_ = nullptr;

kl::DuplicateFileInfo member(const fs::path& p) {
    kl::DuplicateFileInfo m;
    m.file_path = p.string();
    if (auto st = kl::file_stamp(m.file_path)) m.file_size = static_cast<int64_t>(st->size);
    return m;
}

// A fingerprinted row for the file as it is now.
void store_row(kl::DbManager& db, const fs::path& p, const std::string& title, const std::string& waveform) {
    auto st = kl::file_stamp(p.string());
    ASSERT_TRUE(st);
    kl::CachedAudioFile row;
    row.file_path = p.string();
    row.file_name = p.filename().string();
    row.file_size = st->size;
    row.last_modified = static_cast<uint64_t>(st->modified_ms);
    row.duration = 12.0;
    row.format = "FLAC";
    row.bitrate = 700;
    row.tags.title = title;
    row.fingerprint_tokens = {11, 22, 33};
    row.fingerprint_positions = {0, 4, 9};
    row.rms_loudness = 0.25f;
    row.waveform_peaks = waveform;
    ASSERT_TRUE(kl::store_cached_file(db, row).ok());
}

}  // namespace

TEST_F(Members, AnyWorkerCountAndBudgetGiveTheAnswerOfOneWorker) {
    TempDir music;
    for (const char* d : {"copy", "copy2"}) fs::create_directories(music / d);
    fs::copy_file(song("a.flac"), music / "copy/a.flac");
    fs::copy_file(song("a.flac"), music / "copy2/a.FLAC");
    fs::copy_file(song("c.ogg"), music / "copy/c.ogg");
    fs::copy_file(song("c.ogg"), music / "copy/c.mp3");  // the same bytes, opened as another format
    const fs::path gone = music / "gone.ogg";

    // Two groups of byte-identical copies, then one of different files: cache hits with
    // and without a waveform, misses of every kind, a file that does not decode, one that
    // vanished, and one file in two groups.
    auto groups_before = [&] {
        kl::DuplicateFileInfo vanished = member(gone);
        vanished.duration = 7.5;
        vanished.tags.title = "earlier";
        kl::DuplicateFileInfo broken = member(song("broken.mp3"));
        broken.tags.title = "kept";
        return std::vector<kl::DuplicateGroup>{
            {{member(song("a.flac")), member(music / "copy/a.flac"), member(music / "copy2/a.FLAC")}},
            {{member(song("c.ogg")), member(music / "copy/c.ogg"), member(music / "copy/c.mp3"), vanished}},
            {{member(song("b.mp3")), broken, member(song("nolength.flac")), member(song("a.flac"))}},
        };
    };
    struct Run {
        const char* name;
        uint64_t workers;
        uint64_t budget_bytes;
        size_t byte_identical_groups;
    };
    const Run runs[] = {
        {"one worker, every file decoded", 1, 1ull << 40, 0},
        {"four workers, copies decoded once", 4, 1ull << 40, 2},
        {"four workers, every file decoded", 4, 1ull << 40, 0},
        {"four workers, one decode at a time", 4, 1, 2},
    };

    std::string first_answer, first_rows;
    uint64_t one_decode = 0;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        Cache cache;
        store_row(cache.db, song("a.flac"), "From the cache", "0.1,0.2,0.3");
        store_row(cache.db, song("b.mp3"), "No waveform yet", "");
        auto groups = groups_before();
        auto budget = std::make_shared<kl::DecodeBudget>(run.budget_bytes);
        std::vector<std::pair<uint64_t, uint64_t>> told;
        kl::fill_member_details(groups, {.database = cache.db,
                                         .workers = run.workers,
                                         .budget = budget,
                                         .byte_identical_groups = run.byte_identical_groups,
                                         .on_member = [&](uint64_t done, uint64_t total) { told.emplace_back(done, total); }});

        // Every member told once, the count rising by one each time.
        std::vector<std::pair<uint64_t, uint64_t>> expected;
        for (uint64_t i = 1; i <= 11; ++i) expected.emplace_back(i, 11);
        EXPECT_EQ(told, expected);
        EXPECT_EQ(budget->in_flight(), 0u);

        const std::string answer = kl::scan_result_json(kl::ScanResult{groups, {}, {}, 0});
        const std::string rows = cache.dump();
        if (first_answer.empty()) {
            // The one worker's answer is right in itself.
            const auto& g = groups;
            EXPECT_EQ(g[0].files[0].tags.title, "From the cache");
            EXPECT_EQ(g[0].files[0].waveform_peaks, "0.1,0.2,0.3");
            EXPECT_EQ(g[2].files[3].waveform_peaks, "0.1,0.2,0.3");
            for (const auto* m : {&g[0].files[1], &g[0].files[2], &g[1].files[0], &g[1].files[1], &g[2].files[0],
                                  &g[2].files[2]}) {
                EXPECT_EQ(value_count(m->waveform_peaks), 300u) << m->file_path;
                EXPECT_GT(m->rms_loudness, 0.0f) << m->file_path;
            }
            EXPECT_EQ(g[0].files[1].waveform_peaks, g[0].files[2].waveform_peaks);
            EXPECT_EQ(g[2].files[0].tags.title, "No waveform yet");
            EXPECT_NEAR(g[2].files[2].duration, 12.0, 0.1);  // from the decode: the header states none
            EXPECT_EQ(g[2].files[1].tags.title, "kept");
            EXPECT_TRUE(g[2].files[1].waveform_peaks.empty());
            EXPECT_EQ(g[1].files[3].tags.title, "earlier");
            EXPECT_DOUBLE_EQ(g[1].files[3].duration, 7.5);
            EXPECT_NE(rows.find(song("b.mp3").string() + "|"), std::string::npos);
            EXPECT_EQ(rows.find(gone.string()), std::string::npos);
            first_answer = answer;
            first_rows = rows;
            one_decode = budget->peak();
            EXPECT_GT(one_decode, 0u);
        } else {
            EXPECT_EQ(answer, first_answer);
            EXPECT_EQ(rows, first_rows);
        }
        // A budget that one decode fills: the decodes run one at a time.
        if (run.budget_bytes == 1) {
            EXPECT_EQ(budget->peak(), one_decode);
        }
    }
}

namespace {

// Records every "scan-progress" payload; `on_progress` runs inside emit.
class Sink : public kl::EventSink {
public:
    std::function<void(const json&)> on_progress;

    bool emit(std::string_view name, std::string payload) override {
        if (name != "scan-progress") return true;
        json p = json::parse(payload);
        if (on_progress) on_progress(p);
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(p));
        return true;
    }
    std::vector<json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<json> events_;
};

// The answer without what depends on timing: the rate, and the order of fingerprinted
// files, which follows the workers' completion.
std::string answer_json(kl::ScanResult r) {
    r.execution_velocity = 0;
    std::stable_sort(r.scanned_files.begin(), r.scanned_files.end(),
                     [](const auto& a, const auto& b) { return a.file_path < b.file_path; });
    return kl::scan_result_json(r);
}

struct ScanRun {
    TempDir home;
    Cache cache;
    Sink sink;
    kl::AppHandle app;
    std::shared_ptr<kl::ScanControl> control = std::make_shared<kl::ScanControl>();

    ScanRun() {
        app.events = &sink;
        fs::create_directories(home / "Desktop");
    }

    kl::Result<kl::ScanResult> scan(const fs::path& music, bool deep, uint64_t budget_bytes) {
        kl::ScanSettings s;
        s.similarity_threshold = 20;
        s.min_matching_tokens = 10;
        s.max_duration_difference_pct = 5;
        s.min_duration_seconds = 1;
        s.max_duration_seconds = 3600;
        s.max_threads = 4;
        s.included_formats = {"flac", "mp3", "ogg"};
        s.token_cap = 700;
        s.peaks_per_frame = 5;
        s.peak_min_magnitude = 0.0001f;
        s.silence_threshold = 0.001f;
        return kl::run_scan(kl::ScanInputs{cache.db, {music.string()}, s, control, home / "Desktop", home / "data", true,
                                           deep, false, kl::scan_events_to(app), kl::storage_profile_for(false, 8),
                                           budget_bytes, nullptr});
    }
};

}  // namespace

// While the members are filled the page hears "Preparing results: k / n" with the counts
// of the Completed event; Terminate then (a cancel raised after Completed) has no effect,
// even on decodes that wait for room in the budget.
TEST_F(Members, ScanTellsThePreparationAndACancelNowChangesNothing) {
    TempDir music;
    for (const char* d : {"x", "y"}) {
        fs::create_directories(music / d);
        fs::copy_file(song("a.flac"), music / d / "a.flac");
        fs::copy_file(song("b.mp3"), music / d / "b.mp3");
    }
    fs::copy_file(song("c.ogg"), music / "c.ogg");

    struct Case {
        const char* name;
        bool deep;
        const char* completed;
    };
    const Case cases[] = {{"quick only", false, "Scan completed."}, {"quick and deep", true, "Scan finished! Found 2 groups."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRun plain;
        auto reference = plain.scan(music.path(), c.deep, 0);
        ASSERT_TRUE(reference.ok());
        ASSERT_EQ(reference->duplicate_groups.size(), 2u);
        for (const auto& g : reference->duplicate_groups) {
            for (const auto& m : g.files) EXPECT_EQ(value_count(m.waveform_peaks), 300u) << m.file_path;
        }

        auto events = plain.sink.events();
        auto completed = std::find_if(events.begin(), events.end(), [](const json& e) { return e["phase"] == "Completed"; });
        ASSERT_NE(completed, events.end());
        EXPECT_EQ((*completed)["currentFile"], c.completed);
        std::vector<std::string> after;
        for (auto e = completed + 1; e != events.end(); ++e) {
            EXPECT_EQ((*e)["phase"], "Completed");
            EXPECT_EQ((*e)["totalFiles"], (*completed)["totalFiles"]);
            EXPECT_EQ((*e)["filesProcessed"], (*completed)["filesProcessed"]);
            EXPECT_EQ((*e)["groupsFound"], 2);
            after.push_back((*e)["currentFile"]);
        }
        EXPECT_EQ(after, (std::vector<std::string>{"Preparing results: 0 / 4", "Preparing results: 1 / 4",
                                                   "Preparing results: 2 / 4", "Preparing results: 3 / 4",
                                                   "Preparing results: 4 / 4"}));

        // Cancelled as the preparation starts, with a budget that lets one decode run at a time.
        ScanRun cancelled;
        cancelled.sink.on_progress = [&](const json& e) {
            if (e["currentFile"] == "Preparing results: 0 / 4") cancelled.control->cancel();
        };
        auto late = cancelled.scan(music.path(), c.deep, 1);
        ASSERT_TRUE(late.ok());
        EXPECT_TRUE(cancelled.control->cancelled());
        EXPECT_EQ(answer_json(*late), answer_json(*reference));
        EXPECT_EQ(cancelled.sink.events().back()["currentFile"], "Preparing results: 4 / 4");
        EXPECT_EQ(cancelled.cache.dump(), plain.cache.dump());
    }
}
