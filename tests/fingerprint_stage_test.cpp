// The fingerprint stage and the end of a deep scan, in process, on generated audio and a
// real cache database: worker counts per storage profile, queue order, threads the system
// refuses, cache batches, the cache-hit rule and the duration gate, the decode budget, a
// cancel during a long decode, aiScan without comparison, and the member details.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "analysis/preprocess.h"
#include "api/app.h"
#include "api/scan_events.h"
#include "base/sqlite_util.h"
#include "platform/storage_profile.h"
#include "platform/system_info.h"
#include "scan/decode_budget.h"
#include "scan/detail/fingerprint_stage.h"
#include "scan/driver.h"
#include "scan/fingerprint_stage.h"
#include "scan/member_details.h"
#include "scan/walk.h"
#include "store/fingerprint_cache.h"
#include "support/audio_fixtures.h"
#include "support/music_fixtures.h"
#include "support/test_support.h"

using kltest::TempDir;
using kltest::write_file;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// A cache database of its own, counting the rows each write transaction inserts.
class CacheDb {
public:
    CacheDb() {
        conn_ = std::make_shared<kl::LockedConnection>();
        auto h = kl::open_database_file(dir_ / "cache.db");
        EXPECT_TRUE(h.ok());
        conn_->db = *h;
        EXPECT_TRUE(kl::open_cache_database(*conn_).ok());
        db.connection = conn_;
        sqlite3_update_hook(conn_->db, &CacheDb::on_update, this);
        sqlite3_commit_hook(conn_->db, &CacheDb::on_commit, this);
    }

    kl::DbManager db;

    // Rows inserted per committed write transaction since the last call.
    std::vector<int> take_commits() {
        std::lock_guard lock(mutex_);
        std::vector<int> v;
        v.swap(commits_);
        return v;
    }

    void exec(const std::string& sql) {
        std::lock_guard lock(conn_->mutex);
        ASSERT_TRUE(kl::sqlite_exec(conn_->db, sql.c_str()).ok()) << sql;
    }

    // One value of one row, as text; "" when there is none.
    std::string value(const std::string& column, const std::string& path) {
        std::lock_guard lock(conn_->mutex);
        auto st = kl::Statement::prepare(conn_->db, "SELECT " + column + " FROM AudioFiles WHERE FilePath = ?1");
        if (!st) return "";
        (void)st->bind_text(1, path);
        if (st->step() != SQLITE_ROW) return "";
        return st->column_text(0);
    }

private:
    static void on_update(void* self, int op, const char*, const char* table, sqlite3_int64) {
        auto* me = static_cast<CacheDb*>(self);
        std::lock_guard lock(me->mutex_);
        if (op == SQLITE_INSERT && std::string(table) == "AudioFiles") ++me->inserts_;
    }
    static int on_commit(void* self) {
        auto* me = static_cast<CacheDb*>(self);
        std::lock_guard lock(me->mutex_);
        if (me->inserts_ > 0) me->commits_.push_back(me->inserts_);
        me->inserts_ = 0;
        return 0;
    }

    TempDir dir_;
    std::shared_ptr<kl::LockedConnection> conn_;
    std::mutex mutex_;
    int inserts_ = 0;
    std::vector<int> commits_;
};

struct Event {
    std::string name;
    json payload;
    std::thread::id thread;
};

// Records every event with the thread that sent it. With a barrier of n, a worker's
// first progress event waits until n different workers have sent one (at most 5 s),
// which shows that n of them run at once. `on_event` runs inside emit.
class Sink : public kl::EventSink {
public:
    size_t barrier = 0;
    std::function<void(const Event&)> on_event;

    bool emit(std::string_view name, std::string payload) override {
        Event e{std::string(name), json::parse(payload), std::this_thread::get_id()};
        if (on_event) on_event(e);
        std::unique_lock lock(mutex_);
        events_.push_back(e);
        if (barrier && is_file_progress(e) && workers_.insert(e.thread).second) {
            changed_.notify_all();
            changed_.wait_for(lock, 5s, [&] { return workers_.size() >= barrier; });
        }
        return true;
    }

    static bool is_file_progress(const Event& e) {
        return e.name == "scan-progress" && e.payload["phase"] == "Fingerprinting" &&
               e.payload["currentFile"] != "Preparing fingerprinting...";
    }

    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<json> named(const std::string& name) {
        std::vector<json> v;
        for (const auto& e : events()) {
            if (e.name == name) v.push_back(e.payload);
        }
        return v;
    }
    std::vector<std::string> files_taken() {
        std::vector<std::string> v;
        for (const auto& e : events()) {
            if (is_file_progress(e)) v.push_back(e.payload["currentFile"]);
        }
        return v;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::set<std::thread::id> workers_;
};

struct Signal {
    std::shared_ptr<kl::ScanControl> control = std::make_shared<kl::ScanControl>();
};

kl::ScanSettings settings(double min_s = 10, double max_s = 3600, uint64_t max_threads = 0) {
    kl::ScanSettings s;
    s.similarity_threshold = 20;
    s.min_matching_tokens = 10;
    s.max_duration_difference_pct = 5;
    s.min_duration_seconds = min_s;
    s.max_duration_seconds = max_s;
    s.max_threads = max_threads;
    s.included_formats = {"mp3", "flac", "wav"};
    s.token_cap = 700;
    s.peaks_per_frame = 5;
    s.peak_min_magnitude = 0.0001f;
    s.silence_threshold = 0.001f;
    return s;
}

// One stage run over the given roots, every listed file in the set unless `only` is given.
struct StageRun {
    Sink sink;
    kl::AppHandle app;
    Signal sig;

    StageRun() { app.events = &sink; }

    kl::FingerprintStageOutcome run(const std::vector<kl::RootFileList>& roots, const kl::ScanSettings& s,
                                    const kl::StorageProfile& profile, kl::DbManager db = {},
                                    std::shared_ptr<kl::DecodeBudget> budget = nullptr,
                                    const std::unordered_set<std::string>* only = nullptr) {
        std::unordered_set<std::string> set;
        if (only) {
            set = *only;
        } else {
            for (const auto& r : roots) set.insert(r.files.begin(), r.files.end());
        }
        kl::FingerprintStageInputs in{.database = db,
                                      .settings = s,
                                      .control = sig.control,
                                      .observer = kl::scan_events_to(app),
                                      .profile = profile,
                                      .budget = std::move(budget)};
        return kl::run_fingerprint_stage(roots, set, in);
    }
};

kl::RootFileList root_of(const fs::path& dir) {
    kl::RootFileList r{dir.string(), {}};
    for (const auto& e : fs::directory_iterator(dir)) r.files.push_back(e.path().string());
    std::sort(r.files.begin(), r.files.end());
    return r;
}

const kl::StorageProfile kRotating = kl::storage_profile_for(true, 8);
const kl::StorageProfile kSolid = kl::storage_profile_for(false, 8);

// Short generated songs, shared by the tests of this file.
class Songs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        using kltest::Codec;
        kltest::encode(kltest::make_melody(*dir_ / "a.wav", {"C3", "E3", "G3", "C4"}, 0.5, 6), Codec::Flac,
                       *dir_ / "a.flac");  // 12 s
        kltest::encode(kltest::make_melody(*dir_ / "b.wav", {"A2", "D3", "F3", "A3", "E3"}, 0.5, 6), Codec::Flac,
                       *dir_ / "b.flac");  // 15 s
        kltest::run_or_fail("lame --quiet -b 128 " + kltest::sh_quote((*dir_ / "a.wav").string()) + " " +
                            kltest::sh_quote((*dir_ / "a.mp3").string()));
        kltest::encode(kltest::make_melody(*dir_ / "c.wav", {"E4", "B3", "G4", "D4"}, 0.5, 6), Codec::Flac,
                       *dir_ / "nolength.flac");  // 12 s, the header states no length
        kltest::clear_flac_length(*dir_ / "nolength.flac");
        kltest::run_or_fail("flac -s -f -T TITLE=Anthem -T ARTIST=Someone -T GENRE=Test -o " +
                            kltest::sh_quote((*dir_ / "tagged.flac").string()) + " " +
                            kltest::sh_quote((*dir_ / "b.wav").string()));
    }
    static void TearDownTestSuite() { delete dir_; }

    // Copies the named songs into a fresh folder.
    static void copy_songs(const fs::path& to, const std::vector<std::string>& names) {
        fs::create_directories(to);
        for (const auto& n : names) fs::copy_file(*dir_ / n, to / n, fs::copy_options::overwrite_existing);
    }

    static TempDir* dir_;
};

TempDir* Songs::dir_ = nullptr;

size_t value_count(const std::string& csv) {
    return csv.empty() ? 0 : static_cast<size_t>(std::count(csv.begin(), csv.end(), ',')) + 1;
}

}  // namespace

TEST(FingerprintStage, WorkerCountFollowsTheProfileAndTheQueueIsLargestFirst) {
    TempDir dir;
    // Files that fail to decode at once; sizes 20 down to 9 bytes, "e" and "f" of equal size.
    const std::vector<std::pair<std::string, size_t>> files{
        {"a.mp3", 9}, {"b.mp3", 20}, {"c.mp3", 12}, {"d.mp3", 17}, {"e.mp3", 15}, {"f.mp3", 15},
        {"g.mp3", 11}, {"h.mp3", 19}, {"i.mp3", 10}, {"j.mp3", 13}, {"k.mp3", 18}, {"l.mp3", 16}};
    for (const auto& [name, size] : files) write_file(dir / ("one/" + name), std::string(size, 'x'));
    write_file(dir / "two/left.mp3", "left out by the exact pass");
    const std::vector<std::string> by_size{"b", "h", "k", "d", "l", "e", "f", "j", "c", "g", "i", "a"};

    const size_t procs = kl::processor_count();
    struct Case {
        const char* name;
        kl::StorageProfile profile;
        uint64_t max_threads;
        uint64_t workers;
    };
    const Case cases[] = {
        {"rotating, maxThreads 8", kRotating, 8, 1},
        {"solid-state, 8 processors, automatic", kSolid, 0, 6},
        {"solid-state, 2 processors, automatic", kl::storage_profile_for(false, 2), 0, 1},
        {"solid-state, processor count unknown", kl::storage_profile_for(false, 0), 0, 2},
        {"solid-state, maxThreads 3", kSolid, 3, 3},
        {"solid-state, this machine, automatic", kl::storage_profile_for(false, procs), 0, procs > 3 ? procs - 2 : 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kl::fingerprint_worker_count(c.profile, c.max_threads), c.workers);
        // Threads beyond twice the processors this process may use are not started.
        const uint64_t started = std::min<uint64_t>(c.workers, 2 * std::max<size_t>(procs, 1));
        StageRun r;
        r.sink.barrier = started;
        auto one = root_of(dir / "one");
        auto two = root_of(dir / "two");
        std::unordered_set<std::string> set(one.files.begin(), one.files.end());
        auto out = r.run({one, two}, settings(0, 3600, c.max_threads), c.profile, {}, nullptr, &set);

        EXPECT_EQ(out.workers, c.workers);
        // The second root's queue is empty: one worker starts and ends at once.
        EXPECT_EQ(out.threads_started, started + 1);
        EXPECT_EQ(out.processed->load(), files.size());
        std::set<std::thread::id> threads;
        for (const auto& e : r.sink.events()) {
            if (Sink::is_file_progress(e)) threads.insert(e.thread);
        }
        EXPECT_EQ(threads.size(), started);

        // Every file failed with the decoder's own text, and none was recorded.
        EXPECT_TRUE(out.results.empty());
        auto failures = out.failure_list();
        ASSERT_EQ(failures.size(), files.size());
        for (const auto& [path, error] : failures) {
            EXPECT_EQ(error, kl::load_preprocessed_audio(path).error());
        }
        EXPECT_TRUE(r.sink.named("kestralune-ledger-tick").empty());

        if (c.workers == 1) {
            std::vector<std::string> expected;
            for (const auto& n : by_size) expected.push_back((dir / ("one/" + n + ".mp3")).string());
            EXPECT_EQ(r.sink.files_taken(), expected);
            std::vector<uint64_t> counts;
            for (const auto& e : r.sink.named("scan-progress")) {
                if (e["phase"] == "Fingerprinting") counts.push_back(e["filesProcessed"]);
            }
            EXPECT_EQ(counts, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
        }
        auto last = r.sink.named("scan-progress").back();
        EXPECT_EQ(last.dump(), R"({"phase":"Comparing","totalFiles":100,"filesProcessed":0,)"
                               R"("currentFile":"Comparing Audio Waves...","groupsFound":0})");
    }
}

TEST(FingerprintStageDeathTest, ThreadsTheSystemRefusesAreDoneWithout) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user with a process limit";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    for (int i = 0; i < 300; ++i) write_file(dir / ("f" + std::to_string(1000 + i) + ".mp3"), "not audio");
    // The child becomes a user of its own whose process limit leaves room for `allowed`
    // more threads, then asks for as many workers as there can be: the system refuses the
    // rest, every file is still handled and the process carries on.
    for (rlim_t allowed : {2, 0}) {  // below the bound of any machine with two processors or more
        SCOPED_TRACE(allowed);
        EXPECT_EXIT(
            {
                if (!kltest::limit_threads_as_own_user(allowed)) _exit(2);
                StageRun r;
                auto out = r.run({root_of(dir.path())}, settings(0, 3600, std::numeric_limits<uint64_t>::max()), kSolid);
                bool ok = out.processed->load() == 300 && out.failure_list().size() == 300 &&
                          (allowed == 0 ? out.threads_started == 0
                                        : out.threads_started > 0 && out.threads_started < 300);
                std::fprintf(stderr, "started %llu processed %llu\n",
                             static_cast<unsigned long long>(out.threads_started),
                             static_cast<unsigned long long>(out.processed->load()));
                _exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(FingerprintStage, NewRowsAreWrittenAHundredAtATime) {
    TempDir dir;
    auto wav = kltest::make_melody(dir / "tune.wav", {"C4", "G4", "E4", "A4"}, 0.5, 1);  // 2 s
    fs::create_directories(dir / "songs");
    for (int i = 0; i < 250; ++i) fs::copy_file(wav, dir / "songs" / (std::to_string(1000 + i) + ".wav"));
    CacheDb cache;
    {
        StageRun r;
        auto out = r.run({root_of(dir / "songs")}, settings(0), kRotating, cache.db);
        EXPECT_EQ(out.results.size(), 250u);
        // Two full batches from the worker, the rest from the stage's flush.
        EXPECT_EQ(cache.take_commits(), (std::vector<int>{100, 100, 50}));
        EXPECT_EQ(r.sink.named("kestralune-ledger-tick").size(), 250u);
    }
    {
        StageRun r;
        auto out = r.run({root_of(dir / "songs")}, settings(0), kRotating, cache.db);
        EXPECT_EQ(out.results.size(), 250u);
        EXPECT_TRUE(cache.take_commits().empty());
        auto ticks = r.sink.named("kestralune-ledger-tick");
        ASSERT_EQ(ticks.size(), 250u);
        for (const auto& t : ticks) EXPECT_EQ(t["ms"], 0);
    }
}

TEST_F(Songs, CacheHitRuleAndDurationGate) {
    TempDir dir;
    copy_songs(dir / "m", {"a.flac", "b.flac", "nolength.flac"});
    const std::string a = (dir / "m/a.flac").string(), b = (dir / "m/b.flac").string(),
                      nolength = (dir / "m/nolength.flac").string();
    CacheDb cache;
    auto scan = [&](double min_s, double max_s) {
        auto r = std::make_unique<StageRun>();
        auto out = r->run({root_of(dir / "m")}, settings(min_s, max_s), kRotating, cache.db);
        std::map<std::string, kl::CachedAudioFile> rec;
        for (auto& f : out.results) rec[f.file_path] = f;
        std::map<std::string, uint32_t> ms;
        for (const auto& t : r->sink.named("kestralune-ledger-tick")) ms[(dir / "m" / t["filename"]).string()] = t["ms"];
        EXPECT_EQ(r->sink.files_taken().size(), 3u);  // every file taken is reported
        EXPECT_EQ(ms.size(), rec.size());             // a tick for every recorded file, no other
        return std::make_pair(rec, ms);
    };

    // Cold: every file analysed; the FLAC without a stated length gets its decoded one.
    auto [cold, cold_ms] = scan(10, 3600);
    ASSERT_EQ(cold.size(), 3u);
    EXPECT_EQ(cache.take_commits(), (std::vector<int>{3}));
    EXPECT_NEAR(cold[nolength].duration, 12.0, 0.05);
    EXPECT_NEAR(std::stod(cache.value("Duration", nolength)), 12.0, 0.05);
    EXPECT_GT(cold[nolength].bitrate, 0u);
    EXPECT_DOUBLE_EQ(cold[a].duration, 12.0);
    EXPECT_DOUBLE_EQ(cold[b].duration, 15.0);
    for (auto& [p, f] : cold) {
        EXPECT_FALSE(f.fingerprint_tokens.empty()) << p;
        EXPECT_EQ(value_count(f.waveform_peaks), 300u) << p;
    }

    // Limits equal to the cached lengths let the files through, from the cache.
    auto [edge, edge_ms] = scan(12, 15);
    EXPECT_EQ(edge.size(), 3u);
    for (auto& [p, v] : edge_ms) EXPECT_EQ(v, 0u) << p;
    EXPECT_TRUE(cache.take_commits().empty());
    EXPECT_EQ(edge[a].fingerprint_tokens, cold[a].fingerprint_tokens);
    EXPECT_EQ(edge[a].waveform_peaks, cold[a].waveform_peaks);

    // The gate applies to cached lengths: the two 12 s files are skipped.
    auto [gated, gated_ms] = scan(12.5, 3600);
    EXPECT_EQ(gated.size(), 1u);
    EXPECT_TRUE(gated.count(b));

    // A cached row without its waveform text is completed once and written alone.
    cache.exec("UPDATE AudioFiles SET waveform_peaks = '' WHERE FilePath = '" + a + "'");
    auto [refilled, refilled_ms] = scan(10, 3600);
    EXPECT_EQ(refilled_ms[a], 0u);
    EXPECT_EQ(refilled[a].waveform_peaks, cold[a].waveform_peaks);
    EXPECT_EQ(cache.take_commits(), (std::vector<int>{1}));
    EXPECT_EQ(cache.value("waveform_peaks", a), cold[a].waveform_peaks);
    scan(10, 3600);
    EXPECT_TRUE(cache.take_commits().empty());

    // A stored length of 0 is no length: the file is analysed again and stored with its own.
    cache.exec("UPDATE AudioFiles SET Duration = 0 WHERE FilePath = '" + b + "'");
    auto [again, again_ms] = scan(10, 3600);
    EXPECT_DOUBLE_EQ(again[b].duration, 15.0);
    EXPECT_EQ(cache.take_commits(), (std::vector<int>{1}));
    EXPECT_EQ(cache.value("Duration", b), "15.0");

    // A file changed on disk (another modification time) is analysed again.
    fs::last_write_time(a, fs::last_write_time(a) + 10s);
    scan(10, 3600);
    EXPECT_EQ(cache.take_commits(), (std::vector<int>{1}));
    EXPECT_EQ(std::stoull(cache.value("LastModified", a)), kl::unix_millis(fs::last_write_time(a)));
}

TEST(DecodeBudget, SharesMemoryBetweenDecodes) {
    Signal sig;
    kl::DecodeBudget budget(100);
    ASSERT_TRUE(budget.acquire(60, *sig.control));
    ASSERT_TRUE(budget.acquire(40, *sig.control));  // exactly full
    std::atomic<bool> third{false};
    std::thread waiter([&] {
        third = budget.acquire(30, *sig.control);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(third.load());  // does not fit yet
    budget.release(40);
    waiter.join();
    EXPECT_TRUE(third.load());
    EXPECT_EQ(budget.in_flight(), 90u);
    EXPECT_EQ(budget.peak(), 100u);
    budget.release(60);
    budget.release(30);

    // Shares grow as decodes do. A growth that does not fit waits while another holder
    // still works; when every holder waits to grow, one goes on, so none waits forever.
    ASSERT_TRUE(budget.acquire(0, *sig.control));
    ASSERT_TRUE(budget.grow(70, *sig.control));
    ASSERT_TRUE(budget.acquire(0, *sig.control));
    std::atomic<int> second{-1};
    std::thread grower([&] { second = budget.grow(50, *sig.control) ? 1 : 0; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(second.load(), -1);
    ASSERT_TRUE(budget.grow(40, *sig.control));  // both wait: this one goes over the limit
    EXPECT_EQ(budget.in_flight(), 110u);
    EXPECT_EQ(second.load(), -1);  // the other still waits for room
    budget.release(110);
    grower.join();
    EXPECT_EQ(second.load(), 1);
    EXPECT_EQ(budget.in_flight(), 50u);

    // Over the limit, a new decode waits until what is in flight ends...
    ASSERT_TRUE(budget.grow(500, *sig.control));  // alone: grows past the whole budget
    std::atomic<int> small{-1};
    std::thread other([&] { small = budget.acquire(0, *sig.control) ? 1 : 0; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(small.load(), -1);
    // ...and a cancel ends the wait without reserving anything; a growth is refused at once.
    sig.control->cancel();
    other.join();
    EXPECT_EQ(small.load(), 0);
    EXPECT_FALSE(budget.grow(1, *sig.control));
    EXPECT_EQ(budget.in_flight(), 550u);
    budget.release(550);
    EXPECT_EQ(budget.in_flight(), 0u);
    EXPECT_GE(kl::default_decode_budget(), 512ull << 20);
}

TEST_F(Songs, WorkersWaitForRoomInTheDecodeBudget) {
    TempDir dir;
    fs::create_directories(dir / "one");
    fs::copy_file(*dir_ / "a.flac", dir / "one/a.flac");
    fs::create_directories(dir / "m");
    for (int i = 0; i < 6; ++i) fs::copy_file(*dir_ / "a.flac", dir / "m" / ("a" + std::to_string(i) + ".flac"));
    // What one decode of the file is charged, as it grows.
    auto roomy = std::make_shared<kl::DecodeBudget>(1ull << 40);
    StageRun alone;
    ASSERT_EQ(alone.run({root_of(dir / "one")}, settings(), kSolid, {}, roomy).results.size(), 1u);
    const uint64_t one = roomy->peak();
    // 12 s of 44.1 kHz: the mono signal and the result, a few MiB, not a guess from the size.
    EXPECT_GT(one, 2u * 44100 * 12 * sizeof(float));
    EXPECT_LT(one, 4u * 44100 * 12 * sizeof(float));
    EXPECT_EQ(roomy->in_flight(), 0u);

    // A budget that one decode fills: six workers decode one file at a time.
    auto budget = std::make_shared<kl::DecodeBudget>(one / 2);
    StageRun r;
    auto out = r.run({root_of(dir / "m")}, settings(), kSolid, {}, budget);
    EXPECT_EQ(out.threads_started, 6u);
    EXPECT_EQ(out.results.size(), 6u);
    EXPECT_EQ(budget->peak(), one);  // never two decodes at once
    EXPECT_EQ(budget->in_flight(), 0u);
}

// Files that state no length: the decode ends once it passes the longest duration kept,
// and a file that passes is recorded with its whole decoded length, silence included.
TEST_F(Songs, UnknownLengthsComeFromTheDecodeWhichStopsPastTheLimit) {
    TempDir dir;
    kltest::make_silent_flac(dir / "m/bomb.flac", 1200, 8000);  // 20 minutes in some 60 KB
    auto tail = kltest::encode(kltest::make_wav(dir / "tail.wav", "4", 44100, 2, 16, "whitenoise", "vol 0.3 pad 0 8"),
                               kltest::Codec::Flac, dir / "m/tail.flac");
    kltest::clear_flac_length(tail);
    auto budget = std::make_shared<kl::DecodeBudget>(1ull << 40);
    StageRun r;
    auto out = r.run({root_of(dir / "m")}, settings(10, 600), kRotating, {}, budget);
    // The bomb is skipped like any file over the limit: counted, neither recorded nor failed.
    EXPECT_EQ(out.processed->load(), 2u);
    EXPECT_TRUE(out.failure_list().empty());
    ASSERT_EQ(out.results.size(), 1u);
    // 4 s of noise and 8 s of silence last 12 s, above the 10 s minimum.
    EXPECT_EQ(out.results[0].file_path, tail.string());
    EXPECT_EQ(out.results[0].duration, 12.0);
    // Neither file took more than a few pieces of memory.
    EXPECT_LT(budget->peak(), 16ull << 20);
}

// A header that states a length within the limit and a stream a little longer (padding, a
// rounded header) is analysed, not skipped as too long.
TEST_F(Songs, AStatedLengthWithinTheLimitIsAnalysedThoughTheStreamRunsSlightlyLonger) {
    TempDir dir;
    fs::create_directories(dir / "m");
    auto flac = kltest::encode(kltest::make_wav(dir / "a.wav", "12.5", 44100, 1, 16, "whitenoise", "vol 0.3"),
                               kltest::Codec::Flac, dir / "m/a.flac");
    kltest::set_flac_length(flac, 44100 * 118 / 10);  // 11.8 s stated
    StageRun r;
    auto out = r.run({root_of(dir / "m")}, settings(10, 12), kRotating);
    EXPECT_TRUE(out.failure_list().empty());
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(out.results[0].file_path, flac.string());
}

TEST_F(Songs, CancelDuringALongDecodeReachesComparingPromptly) {
    TempDir dir;
    copy_songs(dir / "first", {"a.flac"});
    kltest::make_long_wav(dir / "second/long.wav", 2400, 8000);  // 40 minutes
    // The run and the database outlive the test: the worker left decoding still holds them.
    auto* cache = new CacheDb();
    auto* r = new StageRun();
    struct Watch {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::chrono::steady_clock::time_point> comparing_at;
    };
    auto watch = std::make_shared<Watch>();
    r->sink.on_event = [watch](const Event& e) {
        if (e.name == "scan-progress" && e.payload["phase"] == "Comparing") {
            std::lock_guard lock(watch->m);
            watch->comparing_at = std::chrono::steady_clock::now();
            watch->cv.notify_all();
        }
    };
    auto budget = std::make_shared<kl::DecodeBudget>(std::numeric_limits<uint64_t>::max() / 4);
    auto fut = std::async(std::launch::async, [&] {
        return r->run({root_of(dir / "first"), root_of(dir / "second")}, settings(), kRotating, cache->db, budget);
    });
    // Wait until the long file is being decoded (more than the first file ever takes).
    const uint64_t some = 32ull << 20;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (budget->in_flight() < some && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(budget->in_flight(), some);
    const auto cancelled_at = std::chrono::steady_clock::now();
    r->sig.control->cancel();
    {
        std::unique_lock lock(watch->m);
        ASSERT_TRUE(watch->cv.wait_for(lock, 5s, [&] { return watch->comparing_at.has_value(); }));
        EXPECT_LT(*watch->comparing_at - cancelled_at, 500ms);
    }
    auto out = fut.get();
    // The stage moved on without waiting for the worker; that file is reported nowhere, and
    // its decode stops at its next growth.
    EXPECT_TRUE(out.cancelled);
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(out.results[0].file_path, (dir / "first/a.flac").string());
    EXPECT_EQ(out.processed->load(), 1u);
    EXPECT_TRUE(out.failure_list().empty());
    EXPECT_EQ(r->sink.named("kestralune-ledger-tick").size(), 1u);
    // The pending row of the first folder was flushed.
    EXPECT_EQ(cache->take_commits(), (std::vector<int>{1}));
    until = std::chrono::steady_clock::now() + 10s;
    while (budget->in_flight() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(budget->in_flight(), 0u);
}

// ---- The driver's deep path ----

namespace {

struct DriverRun {
    TempDir home;
    Sink sink;
    kl::AppHandle app;
    Signal sig;
    CacheDb cache;

    DriverRun() {
        app.events = &sink;
        fs::create_directories(home / "Desktop");
    }

    kl::Result<kl::ScanResult> scan(std::vector<std::string> dirs, bool quick, bool deep, bool ai,
                                    kl::StorageProfile profile = kRotating) {
        return kl::run_scan(kl::ScanInputs{cache.db, std::move(dirs), settings(), sig.control,
                                           home / "Desktop", home / "data", quick, deep, ai, kl::scan_events_to(app), profile, 0, nullptr});
    }
    std::vector<std::string> phases() {
        std::vector<std::string> v;
        for (const auto& p : sink.named("scan-progress")) {
            if (p["phase"] != "Fingerprinting" || p["filesProcessed"] == 0) v.push_back(p["phase"].get<std::string>() + ":" + p["currentFile"].get<std::string>());
        }
        return v;
    }
};

}  // namespace

TEST_F(Songs, AiScanCachesWithoutComparingAndDeepScanGroups) {
    TempDir music;
    copy_songs(music.path(), {"a.flac", "a.mp3", "b.flac"});
    for (auto profile : {kRotating, kSolid}) {
        DriverRun r;
        auto ai = r.scan({music.path().string()}, false, false, true, profile);
        ASSERT_TRUE(ai.ok());
        EXPECT_TRUE(ai->duplicate_groups.empty());
        ASSERT_EQ(ai->scanned_files.size(), 3u);
        for (const auto& f : ai->scanned_files) EXPECT_EQ(f.status, "Healthy");
        EXPECT_EQ(r.cache.take_commits(), (std::vector<int>{3}));
        auto ph = r.phases();
        EXPECT_NE(std::find(ph.begin(), ph.end(), "Comparing:Comparing Audio Waves..."), ph.end());
        EXPECT_EQ(ph.back(), "Completed:Scan finished! Found 0 groups.");

        auto deep = r.scan({music.path().string()}, false, true, false, profile);
        ASSERT_TRUE(deep.ok());
        ASSERT_EQ(deep->duplicate_groups.size(), 1u);
        const auto& g = deep->duplicate_groups[0].files;
        ASSERT_EQ(g.size(), 2u);
        EXPECT_EQ(g[0].similarity_to_pivot, 100.0);
        EXPECT_FALSE(g[0].is_selected_for_deletion);
        EXPECT_TRUE(g[1].is_selected_for_deletion);
        for (const auto& m : g) {
            EXPECT_EQ(value_count(m.waveform_peaks), 300u);
            EXPECT_GT(m.rms_loudness, 0.0f);
        }
        EXPECT_TRUE(r.cache.take_commits().empty());  // everything came from the cache
        auto ticks = r.sink.named("kestralune-ledger-tick");
        ASSERT_EQ(ticks.size(), 6u);
        for (size_t i = 3; i < ticks.size(); ++i) EXPECT_EQ(ticks[i]["ms"], 0);
        EXPECT_GT(deep->execution_velocity, 0.0);
    }
}

TEST_F(Songs, CancelDuringFingerprintingKeepsWhatWasRecorded) {
    TempDir music;
    copy_songs(music / "one", {"a.flac"});
    copy_songs(music / "two", {"b.flac"});
    DriverRun r;
    // Raised as the first file is entered in the ledger: its worker ends at its next
    // check, the second folder is never started.
    r.sink.on_event = [&](const Event& e) {
        if (e.name == "kestralune-ledger-tick") r.sig.control->cancel();
    };
    auto res = r.scan({(music / "one").string(), (music / "two").string()}, false, true, false);
    ASSERT_TRUE(res.ok());
    ASSERT_EQ(res->scanned_files.size(), 1u);
    EXPECT_EQ(res->scanned_files[0].file_path, (music / "one/a.flac").string());
    EXPECT_EQ(r.phases().back(), "Completed:Scan terminated. Found 0 groups from 1 files.");
    EXPECT_EQ(r.cache.take_commits(), (std::vector<int>{1}));
    const std::string report = kltest::read_file(r.home / "Desktop/Kestralune_Scan_Report.txt");
    EXPECT_NE(report.find("Total Scanned Files: 1\n"), std::string::npos) << report;
}

TEST_F(Songs, QuickScanMembersGetTheirDetailsAndRows) {
    TempDir music;
    copy_songs(music / "x", {"tagged.flac"});
    copy_songs(music / "y", {"tagged.flac"});
    DriverRun r;
    auto res = r.scan({music.path().string()}, true, false, false);
    ASSERT_TRUE(res.ok());
    ASSERT_EQ(res->duplicate_groups.size(), 1u);
    for (const auto& m : res->duplicate_groups[0].files) {
        SCOPED_TRACE(m.file_path);
        EXPECT_EQ(m.tags.title, "Anthem");
        EXPECT_EQ(m.tags.artist, "Someone");
        EXPECT_EQ(m.tags.genre, "Test");
        EXPECT_EQ(m.tags.album, "Unknown");
        EXPECT_DOUBLE_EQ(m.duration, 15.0);
        EXPECT_GT(m.bitrate, 0u);
        EXPECT_GT(m.rms_loudness, 0.0f);
        EXPECT_EQ(value_count(m.waveform_peaks), 300u);
        EXPECT_EQ(m.format, "flac");  // as the exact pass wrote it
        // A row without a fingerprint, which never serves a later look-up.
        EXPECT_EQ(r.cache.value("length(fingerprint_blob)", m.file_path), "4");
        EXPECT_EQ(r.cache.value("waveform_peaks", m.file_path), m.waveform_peaks);
        EXPECT_EQ(r.cache.value("Title", m.file_path), "Anthem");
    }
    EXPECT_EQ(r.cache.take_commits(), (std::vector<int>{1, 1}));
    const auto& dup = res->scanned_files.back();
    EXPECT_EQ(dup.status, "Exact Duplicate");
    EXPECT_EQ(dup.file_path, (music / "y/tagged.flac").string());
    EXPECT_DOUBLE_EQ(dup.duration, 15.0);
    EXPECT_EQ(dup.bitrate, res->duplicate_groups[0].files[1].bitrate);
    // The exact group lists the same record, completed the same way.
    ASSERT_EQ(res->exact_duplicate_groups.size(), 1u);
    ASSERT_EQ(res->exact_duplicate_groups[0].files.size(), 1u);
    EXPECT_EQ(res->exact_duplicate_groups[0].files[0].file_path, dup.file_path);
    EXPECT_DOUBLE_EQ(res->exact_duplicate_groups[0].files[0].duration, 15.0);
    EXPECT_EQ(res->exact_duplicate_groups[0].files[0].bitrate, dup.bitrate);
}

TEST_F(Songs, MemberDetailsFromTheCacheAndForVanishedFiles) {
    TempDir music;
    copy_songs(music.path(), {"a.flac", "b.flac"});
    const std::string a = (music / "a.flac").string(), gone = (music / "b.flac").string();
    CacheDb cache;
    {
        StageRun r;
        r.run({root_of(music.path())}, settings(), kRotating, cache.db);
    }
    cache.exec("UPDATE AudioFiles SET waveform_peaks = '', Title = 'From the cache' WHERE FilePath = '" + a + "'");
    cache.take_commits();
    fs::remove(gone);

    kl::DuplicateFileInfo kept;
    kept.file_path = a;
    kl::DuplicateFileInfo vanished;
    vanished.file_path = gone;
    vanished.tags.title = "earlier";
    vanished.duration = 7.5;
    std::vector<kl::DuplicateGroup> groups{{{kept, vanished}}};
    kl::MemberDetailsInputs details;
    details.database = cache.db;
    kl::fill_member_details(groups, details);
    const auto& m = groups[0].files[0];
    EXPECT_EQ(m.tags.title, "From the cache");
    EXPECT_EQ(value_count(m.waveform_peaks), 300u);
    EXPECT_DOUBLE_EQ(m.duration, 12.0);
    EXPECT_EQ(cache.value("waveform_peaks", a), m.waveform_peaks);
    EXPECT_EQ(cache.take_commits(), (std::vector<int>{1}));  // the row rewritten once, nothing for the vanished file
    EXPECT_EQ(groups[0].files[1].tags.title, "earlier");
    EXPECT_DOUBLE_EQ(groups[0].files[1].duration, 7.5);
    EXPECT_TRUE(groups[0].files[1].waveform_peaks.empty());

    kl::fill_member_details(groups, details);
    EXPECT_TRUE(cache.take_commits().empty());  // a matching row with its text costs a look-up only
}
