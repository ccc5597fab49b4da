// Token similarity and duplicate grouping: the edge cases of the scoring rules, groups
// built by the comparison threads (checked against a plain pairwise model of the rules),
// progress events, pause, cancel and thread counts.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/similarity.h"
#include "api/app.h"
#include "api/scan_events.h"
#include "platform/system_info.h"
#include "scan/grouping.h"
#include "support/test_support.h"

namespace {

using kl::CachedAudioFile;
using kl::DuplicateGroup;
using Tokens = std::vector<uint64_t>;
using Positions = std::vector<uint32_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Token similarity

TEST(TokenSimilarity, EdgeCases) {
    auto range = [](uint64_t from, uint64_t count) {
        Tokens t;
        for (uint64_t i = 0; i < count; ++i) t.push_back(from + i);
        return t;
    };
    // 50 and 50 tokens with 29 in common.
    Tokens a50 = range(0, 50), b50 = range(21, 50);
    struct Case {
        const char* name;
        Tokens first, second;
        uint64_t chain;
        double similarity;
    };
    const Case cases[] = {
        {"lengths 3 and 10 pass the length gate", range(0, 3), range(0, 10), 3, 6.0 / 13.0 * 100.0},
        {"lengths 29 and 100 do not", range(0, 29), range(0, 100), 0, 0.0},
        {"identical lists", range(7, 40), range(7, 40), 40, 100.0},
        {"29 of 50 in common", a50, b50, 29, 57.99999999999999},
        {"nothing in common", range(0, 10), range(100, 10), 0, 0.0},
        {"first empty", {}, range(0, 3), 0, 0.0},
        {"both empty", {}, {}, 0, 0.0},
        {"unsorted, chain rule", {1, 2, 3}, {2, 3, 40, 41, 42, 1}, 2, 44.44444444444444},
        {"unsorted, swapped", {2, 3, 40, 41, 42, 1}, {1, 2, 3}, 3, 66.66666666666666},
        {"repeats are matched one to one", {5, 5, 7}, {5, 7, 7}, 2, 2.0 * 2.0 / 6.0 * 100.0},
        {"steps back of one still chain", {10, 11, 12, 13, 14, 15}, {15, 14, 13, 12, 11, 10}, 6, 100.0},
        {"steps back of four do not", {1, 2, 3}, {3, 9, 9, 9, 2, 9, 9, 9, 1}, 1, 2.0 * 1.0 / 12.0 * 100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = kl::token_similarity(c.first, c.second);
        EXPECT_EQ(r.chain, c.chain);
        EXPECT_EQ(r.similarity, c.similarity);
    }
    EXPECT_LT(kl::token_similarity(a50, b50).similarity, 58.0);
}

TEST(TokenSimilarity, AscendingListsScoreTheirSharedTokens) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::set<uint64_t> a, b;
        size_t na = 20 + rng() % 200, nb = 20 + rng() % 200;
        while (a.size() < na) a.insert(rng() % 600);
        while (b.size() < nb) b.insert(rng() % 600);
        Tokens ta(a.begin(), a.end()), tb(b.begin(), b.end());
        uint64_t common = 0;
        for (uint64_t v : a) common += b.count(v);
        auto r = kl::token_similarity(ta, tb);
        auto swapped = kl::token_similarity(tb, ta);
        bool gated = double(std::min(na, nb)) / double(std::max(na, nb)) < 0.3;
        SCOPED_TRACE(round);
        EXPECT_EQ(r.chain, gated ? 0 : common);
        EXPECT_EQ(r.similarity, gated || !common ? 0.0 : 2.0 * double(common) / double(na + nb) * 100.0);
        EXPECT_EQ(r.chain, swapped.chain);
        EXPECT_EQ(r.similarity, swapped.similarity);
    }
}

TEST(TokenSimilarity, ShiftDropsTokensThatFallBeforeTheStart) {
    Tokens t = {10, 20, 30, 40, 50};
    Positions p = {0, 4, 5, 9, 3};
    EXPECT_EQ(kl::shift_tokens(t, p, 0), t);
    EXPECT_EQ(kl::shift_tokens(t, p, -5), (Tokens{30, 40}));
    EXPECT_EQ(kl::shift_tokens(t, p, 1'000), t);
    EXPECT_EQ(kl::shift_tokens({}, {}, -3), Tokens{});
    // Only tokens that have a position are considered.
    EXPECT_EQ(kl::shift_tokens(t, Positions{7, 7}, 0), (Tokens{10, 20}));
}

// ---------------------------------------------------------------------------
// Duration rules

TEST(DurationRules, GateTiers) {
    struct Case {
        double a, b, max_pct;
        bool pass;
    };
    const Case cases[] = {
        {200, 211, 10, false},   // 5.21 % of 211 s, tier 5
        {1000, 1029, 10, true},  // 2.82 %, tier 3
        {2400, 2430, 10, false}, // 1.23 %, tier 1
        {1000, 1029, 2, false},
        {211, 200, 10, false},
        {100, 105, 10, true},   // exactly 4.76 %
        {100, 95, 5, true},     // exactly 5 % of 100 s
        {100, 94.9, 5, false},
        {0, 0, 5, true},        // no test when neither is positive
        {-3, 0, 5, true},
        {0, 200, 5, false},
        {kNaN, 200, 5, true},   // the difference is not a number: never above the limit
        {kNaN, kNaN, 5, true},
        {kInf, 200, 5, true},
        {200, 200, -1, false},  // a negative limit refuses even equal durations
        {200, 209, kNaN, true}, // a NaN percentage leaves the tier
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b << " at " << c.max_pct);
        EXPECT_EQ(kl::durations_compatible(c.a, c.b, c.max_pct), c.pass);
    }
}

// The tiers change at exactly 5 minutes (300 s is tier 3) and exactly 30 minutes (1800 s is
// still tier 3), with the longer file deciding; a maximum of 10 % leaves the tier to decide.
TEST(DurationRules, TierBoundaries) {
    struct Case {
        double longer, shorter;
        bool pass;
    };
    const Case cases[] = {
        {299.9, 299.9 * 0.96, true},     // 4 %, tier 5
        {300.0, 288.0, false},           // 4 %, tier 3
        {300.0, 300.0 * 0.975, true},    // 2.5 %, tier 3
        {1799.9, 1799.9 * 0.975, true},  // 2.5 %, tier 3
        {1800.0, 1755.0, true},          // 2.5 %, tier 3 at exactly 30 minutes
        {1800.0, 1800.0 * 0.965, false}, // 3.5 %, tier 3
        {1800.1, 1800.1 * 0.975, false}, // 2.5 %, tier 1
        {1800.1, 1800.1 * 0.995, true},  // 0.5 %, tier 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.longer << " vs " << c.shorter);
        EXPECT_EQ(kl::durations_compatible(c.longer, c.shorter, 10), c.pass);
        EXPECT_EQ(kl::durations_compatible(c.shorter, c.longer, 10), c.pass);
    }
}

TEST(DurationRules, RequiredMatches) {
    struct Case {
        double a, b;
        uint64_t min_matching, required;
    };
    const Case cases[] = {
        {600, 100, 10, 10}, {600.1, 100, 10, 20}, {1200, 1200, 10, 40}, {630, 600, 10, 21},
        {0, 0, 10, 10},     {kNaN, 700, 10, 23},  {kInf, 3, 10, std::numeric_limits<uint64_t>::max()},
        {kInf, 3, 0, 0},    {599, 601, 7, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b << " with " << c.min_matching);
        EXPECT_EQ(kl::required_matches(c.a, c.b, c.min_matching), c.required);
    }
}

// ---------------------------------------------------------------------------
// Grouping fixtures

CachedAudioFile make_file(const std::string& path, double duration, Tokens tokens, Positions positions) {
    CachedAudioFile f;
    f.file_path = path;
    f.file_name = path.substr(path.rfind('/') + 1);
    f.file_size = 1000 + path.size();
    f.last_modified = 1'600'000'000'000;
    f.duration = duration;
    f.format = "MP3";
    f.bitrate = 320;
    f.tags.title = "t";
    f.rms_loudness = 0.2f;
    f.waveform_peaks = "0.5";
    f.fingerprint_tokens = std::move(tokens);
    f.fingerprint_positions = std::move(positions);
    return f;
}

// A file with tokens [from, from + count) at positions from `start`, one frame apart.
CachedAudioFile run_file(const std::string& path, double duration, uint64_t from, uint64_t count,
                         int64_t start = 0) {
    Tokens t;
    Positions p;
    for (uint64_t i = 0; i < count; ++i) {
        t.push_back(from + i);
        p.push_back(static_cast<uint32_t>(start + int64_t(i)));
    }
    return make_file(path, duration, t, p);
}

kl::ScanSettings settings(double threshold, uint64_t min_matching, double max_pct = 5, uint64_t threads = 1) {
    kl::ScanSettings s;
    s.similarity_threshold = threshold;
    s.min_matching_tokens = min_matching;
    s.max_duration_difference_pct = max_pct;
    s.max_threads = threads;
    return s;
}

struct Event {
    std::thread::id thread;
    nlohmann::json payload;
};

class RecordingSink : public kl::EventSink {
public:
    std::function<void(const Event&)> on_event;
    bool emit(std::string_view name, std::string payload) override {
        Event e{std::this_thread::get_id(), nlohmann::json::parse(payload)};
        EXPECT_EQ(name, "scan-progress");
        {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        }
        if (on_event) on_event(e);
        return true;
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

// The application handle and sink of a test. Threads left running after a cancel may still
// emit through them, so both stay alive until the process ends, as the application's do.
struct Harness {
    RecordingSink* sink = new RecordingSink;
    kl::AppHandle* app = new kl::AppHandle;
    std::shared_ptr<kl::ScanControl> control = std::make_shared<kl::ScanControl>();
    Harness() { app->events = sink; }

    std::vector<DuplicateGroup> run(std::vector<CachedAudioFile> files, const kl::ScanSettings& s) {
        return kl::group_duplicates(std::move(files), s, control, kl::scan_events_to(*app));
    }
};

// "path:similarity:selected" per member, groups separated by " | ".
std::string describe(const std::vector<DuplicateGroup>& groups) {
    std::string out;
    for (const auto& g : groups) {
        if (!out.empty()) out += " | ";
        for (size_t i = 0; i < g.files.size(); ++i) {
            const auto& f = g.files[i];
            if (i) out += " ";
            char sim[64];
            std::snprintf(sim, sizeof sim, "%.17g", f.similarity_to_pivot);
            out += f.file_path + ":" + sim + (f.is_selected_for_deletion ? ":x" : ":-");
        }
    }
    return out;
}

TEST(Grouping, NoneOrOneFileMakesNoGroupsAndNoEvents) {
    Harness h;
    EXPECT_TRUE(h.run({}, settings(20, 10)).empty());
    EXPECT_TRUE(h.run({run_file("/m/a.mp3", 200, 0, 50)}, settings(20, 10)).empty());
    EXPECT_TRUE(h.sink->events().empty());
}

TEST(Grouping, IdenticalPairAndTheFileRecordCopies) {
    Harness h;
    auto a = run_file("/m/a.mp3", 200, 1000, 60);
    a.tags.title = "Song";
    a.tags.artist = "Band";
    a.tags.genre = "Rock";
    a.has_artwork = true;
    a.file_size = 0x8000000000000001ull;
    auto b = run_file("/m/b.mp3", 200, 1000, 60);
    auto groups = h.run({a, b, run_file("/m/lonely.mp3", 200, 5000, 60)}, settings(90, 60));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(describe(groups), "/m/a.mp3:100:- /m/b.mp3:100:x");
    const auto& p = groups[0].files[0];
    EXPECT_EQ(p.file_name, "a.mp3");
    EXPECT_EQ(p.tags.title, "Song");
    EXPECT_EQ(p.tags.artist, "Band");
    EXPECT_EQ(p.tags.genre, "Rock");
    EXPECT_TRUE(p.has_artwork);
    EXPECT_EQ(p.file_size, static_cast<int64_t>(0x8000000000000001ull));
    EXPECT_EQ(p.last_modified, 1'600'000'000'000);
    EXPECT_EQ(p.format, "MP3");
    EXPECT_EQ(p.bitrate, 320u);
    EXPECT_EQ(p.rms_loudness, 0.2f);
    EXPECT_EQ(p.waveform_peaks, "0.5");
}

TEST(Grouping, PairRules) {
    // b differs from a by its duration, its offset or the number of its shared tokens.
    struct Case {
        const char* name;
        double da, db;
        CachedAudioFile b;
        kl::ScanSettings s;
        bool grouped;
    };
    auto a = [](double d) { return run_file("/m/a.mp3", d, 0, 100, 100); };
    // 40 tokens of a plus 60 of its own, at the same frames as in a, moved by `shift` frames.
    auto partial = [](double d, uint64_t shared, int64_t shift) {
        Tokens t;
        Positions p;
        for (uint64_t i = 0; i < shared; ++i) {
            t.push_back(i);
            p.push_back(static_cast<uint32_t>(100 + int64_t(i) - shift));
        }
        for (uint64_t i = 0; i < 100 - shared; ++i) {
            t.push_back(10'000 + i);
            p.push_back(static_cast<uint32_t>(i));
        }
        return make_file("/m/b.mp3", d, t, p);
    };
    const Case cases[] = {
        {"200 s and 211 s", 200, 211, run_file("/m/b.mp3", 211, 0, 100, 100), settings(50, 10, 10), false},
        {"1000 s and 1029 s", 1000, 1029, run_file("/m/b.mp3", 1029, 0, 100, 100), settings(50, 10, 10), true},
        {"1000 s and 1029 s at 2 %", 1000, 1029, run_file("/m/b.mp3", 1029, 0, 100, 100), settings(50, 10, 2), false},
        {"2400 s and 2430 s", 2400, 2430, run_file("/m/b.mp3", 2430, 0, 100, 100), settings(50, 10, 10), false},
        {"both 0 s", 0, 0, run_file("/m/b.mp3", 0, 0, 100, 100), settings(50, 10), true},
        {"offset 80", 200, 200, run_file("/m/b.mp3", 200, 0, 100, 20), settings(50, 10), true},
        {"offset -80", 200, 200, run_file("/m/b.mp3", 200, 0, 100, 180), settings(50, 10), true},
        {"offset 81", 200, 200, run_file("/m/b.mp3", 200, 0, 100, 19), settings(50, 10), false},
        {"offset -81", 200, 200, run_file("/m/b.mp3", 200, 0, 100, 181), settings(50, 10), false},
        {"exactly U shared", 200, 200, partial(200, 40, 0), settings(0, 40), true},
        {"U - 1 shared", 200, 200, partial(200, 39, 0), settings(0, 40), false},
        {"630 s needs 21 for 10", 630, 630, partial(630, 21, 0), settings(0, 10), true},
        {"630 s with 20", 630, 630, partial(630, 20, 0), settings(0, 10), false},
        {"600 s needs 10", 600, 600, partial(600, 10, 0), settings(0, 10), true},
        {"600.1 s needs 20", 600.1, 600.1, partial(600.1, 19, 0), settings(0, 10), false},
        {"40 of 100 is 40 %", 200, 200, partial(200, 40, 0), settings(40, 10), true},
        {"below the threshold", 200, 200, partial(200, 40, 0), settings(40.01, 10), false},
        {"tokens but no positions", 200, 200, make_file("/m/b.mp3", 200, a(200).fingerprint_tokens, {}),
         settings(10, 10), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto groups = h.run({a(c.da), c.b}, c.s);
        EXPECT_EQ(groups.size(), c.grouped ? 1u : 0u);
    }
}

TEST(Grouping, VotesCountWithinFiveHundredFramesOnly) {
    // a and b share 20 tokens at offset 0 and 21 more at offset 500 (or 501). The 21
    // outvote the 20 when they are in range, and their offset is outside the window.
    auto build = [](int64_t far) {
        Tokens ta, tb;
        Positions pa, pb;
        for (uint64_t i = 0; i < 20; ++i) {
            ta.push_back(i);
            pa.push_back(600 + i);
            tb.push_back(i);
            pb.push_back(600 + i);
        }
        for (uint64_t i = 0; i < 21; ++i) {
            ta.push_back(100 + i);
            pa.push_back(static_cast<uint32_t>(far + 600 + int64_t(i)));
            tb.push_back(100 + i);
            pb.push_back(600 + i);
        }
        return std::vector<CachedAudioFile>{make_file("/m/a.mp3", 200, ta, pa), make_file("/m/b.mp3", 200, tb, pb)};
    };
    Harness h;
    EXPECT_TRUE(h.run(build(500), settings(0, 10)).empty());
    auto groups = h.run(build(501), settings(0, 10));
    ASSERT_EQ(groups.size(), 1u);
    // Re-scored at offset 0 against the pivot: all 41 tokens are shared.
    EXPECT_EQ(groups[0].files[1].similarity_to_pivot, 100.0);
}

TEST(Grouping, ChainGroupReachesThroughAMember) {
    Harness h;
    // a-b and b-c share half their tokens; a and c share none.
    auto groups = h.run({run_file("/m/a.mp3", 200, 0, 40), run_file("/m/c.mp3", 200, 40, 40, 40),
                         run_file("/m/b.mp3", 200, 20, 40, 20), run_file("/m/x.mp3", 200, 900, 40)},
                        settings(40, 5));
    EXPECT_EQ(describe(groups), "/m/a.mp3:100:- /m/b.mp3:50:x /m/c.mp3:0:x");
}

TEST(Grouping, SamePathTwiceIsOneFile) {
    Harness h;
    auto groups = h.run({run_file("/m/a.mp3", 200, 0, 40), run_file("/m/a.mp3", 200, 0, 40)}, settings(40, 5));
    EXPECT_TRUE(groups.empty());
}

TEST(Grouping, ThreadsAndProgressEvents) {
    auto three = [] {
        return std::vector<CachedAudioFile>{run_file("/m/a.mp3", 200, 0, 40), run_file("/m/b.mp3", 200, 0, 40),
                                            run_file("/m/c.mp3", 200, 500, 40)};
    };
    {
        SCOPED_TRACE("maxThreads 0: one comparison thread, events 33, 66, 100 in order");
        Harness h;
        auto groups = h.run(three(), settings(40, 5, 5, 0));
        EXPECT_EQ(groups.size(), 1u);
        auto events = h.sink->events();
        ASSERT_EQ(events.size(), 3u);
        const char* expect[] = {
            R"({"phase":"Comparing","totalFiles":100,"filesProcessed":33,"currentFile":"Comparing Audio Waves... 33%","groupsFound":0})",
            R"({"phase":"Comparing","totalFiles":100,"filesProcessed":66,"currentFile":"Comparing Audio Waves... 66%","groupsFound":0})",
            R"({"phase":"Comparing","totalFiles":100,"filesProcessed":100,"currentFile":"Comparing Audio Waves... 100%","groupsFound":0})"};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(events[i].payload, nlohmann::json::parse(expect[i]));
            EXPECT_EQ(events[i].thread, events[0].thread);
        }
        EXPECT_NE(events[0].thread, std::this_thread::get_id());
    }
    {
        SCOPED_TRACE("maxThreads 8 with 3 files: one file for each of three threads");
        Harness h;
        auto groups = h.run(three(), settings(40, 5, 5, 8));
        EXPECT_EQ(groups.size(), 1u);
        auto events = h.sink->events();
        ASSERT_EQ(events.size(), 3u);
        std::set<std::thread::id> threads;
        std::multiset<uint64_t> percents;
        for (const auto& e : events) {
            threads.insert(e.thread);
            percents.insert(e.payload["filesProcessed"].get<uint64_t>());
        }
        // Never more than twice the processors the process may use.
        EXPECT_EQ(threads.size(), std::min<size_t>(3, 2 * std::max<size_t>(kl::processor_count(), 1)));
        EXPECT_EQ(percents, (std::multiset<uint64_t>{33, 66, 100}));
    }
}

// ---------------------------------------------------------------------------
// The groups checked against the rules applied pair by pair, on fixtures that share
// tokens at many offsets and mix every kind of duration.

struct Fixture {
    std::vector<CachedAudioFile> files;
};

Fixture mixed_library(uint64_t seed, size_t n) {
    std::mt19937_64 rng(seed);
    const double durations[] = {180, 185, 190, 200, 211, 299, 300, 301, 590, 600, 600.1, 610, 1000, 1029,
                                1790, 1800, 1810, 2400, 2430, 0, -4, kNaN, kInf, -kInf, 240, 241, 242};
    Fixture fx;
    std::vector<CachedAudioFile> originals;
    for (size_t i = 0; i < n; ++i) {
        Tokens t;
        Positions p;
        std::set<uint64_t> used;
        size_t count = 20 + rng() % 60;
        bool copy = !originals.empty() && rng() % 3 != 0;
        if (copy) {
            // A near copy of an earlier file: moved in time, some tokens lost or replaced.
            const auto& o = originals[rng() % originals.size()];
            int64_t shift = int64_t(rng() % 241) - 120;
            for (size_t k = 0; k < o.fingerprint_tokens.size(); ++k) {
                if (rng() % 5 == 0) continue;
                int64_t pos = int64_t(o.fingerprint_positions[k]) + shift;
                if (pos < 0) continue;
                if (used.insert(o.fingerprint_tokens[k]).second) {
                    t.push_back(o.fingerprint_tokens[k]);
                    p.push_back(static_cast<uint32_t>(pos));
                }
            }
        }
        while (t.size() < count) {
            uint64_t tok = rng() % 300;  // a small alphabet: many chance matches at many offsets
            if (!used.insert(tok).second) continue;
            t.push_back(tok);
            p.push_back(static_cast<uint32_t>(rng() % 700));
        }
        // Ascending tokens, positions carried along; a few files keep an unsorted order.
        std::vector<size_t> idx(t.size());
        for (size_t k = 0; k < idx.size(); ++k) idx[k] = k;
        if (rng() % 10 != 0) std::sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return t[x] < t[y]; });
        Tokens ts;
        Positions ps;
        for (size_t k : idx) {
            ts.push_back(t[k]);
            ps.push_back(p[k]);
        }
        double d = durations[rng() % std::size(durations)];
        if (copy && rng() % 2 && std::isfinite(d)) d += double(rng() % 9) - 4;
        auto f = make_file("/lib/" + std::to_string(i) + ".mp3", d, ts, ps);
        originals.push_back(f);
        fx.files.push_back(std::move(f));
    }
    return fx;
}

// The rules of a pair, applied directly: votes of every shared token within 500 frames,
// the most voted offset (the smallest among equals), the window, the required count, the
// similarity of the shifted later file.
std::optional<double> model_pair(const CachedAudioFile& a, const CachedAudioFile& b, const kl::ScanSettings& s) {
    if (a.fingerprint_tokens.empty() || b.fingerprint_tokens.empty()) return std::nullopt;
    if (!kl::durations_compatible(a.duration, b.duration, s.max_duration_difference_pct)) return std::nullopt;
    uint64_t u = kl::required_matches(a.duration, b.duration, s.min_matching_tokens);
    std::map<int64_t, uint64_t> votes;
    for (size_t i = 0; i < a.fingerprint_tokens.size(); ++i) {
        for (size_t k = 0; k < b.fingerprint_tokens.size(); ++k) {
            if (a.fingerprint_tokens[i] != b.fingerprint_tokens[k]) continue;
            int64_t d = int64_t(a.fingerprint_positions[i]) - int64_t(b.fingerprint_positions[k]);
            if (std::abs(d) <= 500) ++votes[d];
        }
    }
    if (votes.empty()) return std::nullopt;
    auto best = votes.begin();
    for (auto it = votes.begin(); it != votes.end(); ++it) {
        if (it->second > best->second) best = it;
    }
    if (std::abs(best->first) > 80 || best->second < u) return std::nullopt;
    auto r = kl::token_similarity(a.fingerprint_tokens,
                                  kl::shift_tokens(b.fingerprint_tokens, b.fingerprint_positions, best->first));
    if (std::isnan(r.similarity) || r.similarity < s.similarity_threshold || r.chain < u) return std::nullopt;
    return r.similarity;
}

double model_rescore(const CachedAudioFile& p, const CachedAudioFile& m) {
    std::map<int64_t, uint64_t> votes;
    for (size_t i = 0; i < m.fingerprint_tokens.size(); ++i) {
        for (size_t k = 0; k < p.fingerprint_tokens.size(); ++k) {
            if (m.fingerprint_tokens[i] != p.fingerprint_tokens[k]) continue;
            int64_t d = int64_t(p.fingerprint_positions[k]) - int64_t(m.fingerprint_positions[i]);
            if (std::abs(d) <= 80) ++votes[d];
        }
    }
    if (votes.empty()) return 0.0;
    auto best = votes.begin();
    for (auto it = votes.begin(); it != votes.end(); ++it) {
        if (it->second > best->second) best = it;
    }
    return kl::token_similarity(p.fingerprint_tokens,
                                kl::shift_tokens(m.fingerprint_tokens, m.fingerprint_positions, best->first))
        .similarity;
}

std::vector<DuplicateGroup> model_groups(const std::vector<CachedAudioFile>& files, const kl::ScanSettings& s) {
    std::vector<std::vector<size_t>> partners(files.size());
    for (size_t a = 0; a < files.size(); ++a) {
        for (size_t b = a + 1; b < files.size(); ++b) {
            if (model_pair(files[a], files[b], s)) {
                partners[a].push_back(b);
                partners[b].push_back(a);
            }
        }
    }
    std::vector<DuplicateGroup> groups;
    std::vector<bool> seen(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        if (seen[i] || partners[i].empty()) continue;
        std::sort(partners[i].begin(), partners[i].end());
        DuplicateGroup g;
        auto add = [&](size_t f, double sim, bool sel) {
            kl::DuplicateFileInfo d;
            d.file_path = files[f].file_path;
            d.similarity_to_pivot = sim;
            d.is_selected_for_deletion = sel;
            g.files.push_back(d);
        };
        add(i, 100.0, false);
        seen[i] = true;
        std::deque<size_t> q{i};
        while (!q.empty()) {
            size_t f = q.front();
            q.pop_front();
            std::sort(partners[f].begin(), partners[f].end());
            for (size_t j : partners[f]) {
                if (seen[j]) continue;
                seen[j] = true;
                add(j, model_rescore(files[i], files[j]), true);
                q.push_back(j);
            }
        }
        groups.push_back(g);
    }
    return groups;
}

TEST(Grouping, AgreesWithThePairRulesAndWithItself) {
    struct Case {
        uint64_t seed;
        size_t files;
        kl::ScanSettings s;
    };
    const Case cases[] = {
        {1, 260, settings(20, 10, 5, 1)},  {2, 260, settings(20, 10, 5, 8)},  {3, 200, settings(35, 4, 100, 3)},
        {4, 200, settings(10, 2, 2, 8)},   {5, 150, settings(0, 0, 5, 2)},    {6, 200, settings(60, 8, 5, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed);
        Fixture fx = mixed_library(c.seed, c.files);
        std::string expect = describe(model_groups(fx.files, c.s));
        Harness h;
        std::string got = describe(h.run(fx.files, c.s));
        EXPECT_EQ(got, expect);
        EXPECT_FALSE(expect.empty());
        // The same input gives the same groups on any number of threads, run after run.
        for (uint64_t threads : {uint64_t{1}, uint64_t{4}, uint64_t{16}, uint64_t{20000}, ~uint64_t{0}}) {
            kl::ScanSettings other = c.s;
            other.max_threads = threads;
            EXPECT_EQ(describe(h.run(fx.files, other)), got) << threads << " threads";
        }
    }
}

// ---------------------------------------------------------------------------
// Pause, cancel, threads the system refuses

// Many files that all share their tokens at offsets that never line up: every pair gets
// votes, none is accepted, so the comparison takes a while.
std::vector<CachedAudioFile> busy_library(size_t n, double duration = 200) {
    std::mt19937_64 rng(11);
    std::vector<uint64_t> alphabet(4000);
    for (size_t k = 0; k < alphabet.size(); ++k) alphabet[k] = k;
    std::vector<CachedAudioFile> files;
    files.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // 700 distinct tokens of 4000: the first 700 of a partial shuffle.
        for (size_t k = 0; k < 700; ++k) std::swap(alphabet[k], alphabet[k + rng() % (alphabet.size() - k)]);
        Tokens t(alphabet.begin(), alphabet.begin() + 700);
        std::sort(t.begin(), t.end());
        Positions p;
        for (size_t k = 0; k < t.size(); ++k) p.push_back(static_cast<uint32_t>(rng() % 400));
        files.push_back(make_file("/busy/" + std::to_string(i) + ".mp3", duration, std::move(t), std::move(p)));
    }
    return files;
}

// A cancel is seen at the next file or candidate: each thread tells at most the one file
// it was on after the cancel, and the call returns long before the comparison could have
// ended. The time allowed is measured against what a cancel cannot cut short (copying
// and preparing the files), so that a loaded machine does not fail the test.
TEST(Grouping, CancelReturnsPromptly) {
    std::vector<CachedAudioFile> library = busy_library(20'000);
    using clock = std::chrono::steady_clock;
    auto baseline = clock::duration::zero();
    {
        Harness h;
        h.control->cancel();
        auto files = library;
        const auto t0 = clock::now();
        (void)h.run(std::move(files), settings(20, 10, 5, 1));
        baseline = clock::now() - t0;
    }
    const auto allowed = 3 * baseline + std::chrono::milliseconds(500);
    struct Case {
        const char* name;
        uint64_t threads;
        bool after_first_event;  // else 50 ms after the start
    };
    const Case cases[] = {{"50 ms into grouping", 1, false}, {"while comparing, one thread", 1, true},
                          {"while comparing, eight threads", 8, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto files = library;
        // Shared with the comparison threads, which may still emit after the call returns.
        struct Raise {
            std::atomic<int64_t> at{0};
            std::atomic<size_t> events_before{0};
            kl::ScanControl* control = nullptr;
            RecordingSink* sink = nullptr;
            void operator()() {
                int64_t none = 0;
                if (at.compare_exchange_strong(none, clock::now().time_since_epoch().count())) {
                    events_before = sink->events().size();
                    control->cancel();
                }
            }
        };
        auto raise = std::make_shared<Raise>();
        raise->control = h.control.get();
        raise->sink = h.sink;
        std::thread timer;
        if (c.after_first_event) {
            h.sink->on_event = [raise](const Event&) { (*raise)(); };
        } else {
            timer = std::thread([raise] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                (*raise)();
            });
        }
        auto groups = h.run(std::move(files), settings(20, 10, 5, c.threads));
        const auto returned = clock::now();
        const size_t events_after = h.sink->events().size();
        if (timer.joinable()) timer.join();
        ASSERT_NE(raise->at.load(), 0) << "the grouping ended before the cancel";
        EXPECT_LE(events_after - raise->events_before.load(), c.threads) << "files compared after the cancel";
        const auto took = returned - clock::time_point(clock::duration(raise->at.load()));
        EXPECT_LT(took, allowed) << "returned "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                 << " ms after the cancel; preparing took "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(baseline).count() << " ms";
        EXPECT_TRUE(groups.empty());
    }
}

TEST(Grouping, PauseHoldsTheComparison) {
    Harness h;
    h.control->set_paused(true);
    std::vector<DuplicateGroup> groups;
    std::thread runner([&] {
        groups = h.run({run_file("/m/a.mp3", 200, 0, 40), run_file("/m/b.mp3", 200, 0, 40)}, settings(40, 5));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(h.sink->events().empty());
    h.control->set_paused(false);
    runner.join();
    EXPECT_EQ(groups.size(), 1u);
    EXPECT_EQ(h.sink->events().size(), 2u);

    // A cancel while paused ends the wait at once.
    Harness p;
    p.control->set_paused(true);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.control->cancel();
    });
    auto start = std::chrono::steady_clock::now();
    (void)p.run({run_file("/m/a.mp3", 200, 0, 40), run_file("/m/b.mp3", 200, 0, 40)}, settings(40, 5));
    auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_LT(took, std::chrono::milliseconds(500));
}

// Runs a grouping with an address-space limit that leaves room for `spare_mb` more, so
// the system refuses thread stacks after a few (or at once), and prints what it found.
void group_under_address_limit(uint64_t spare_mb, uint64_t max_threads) {
    std::vector<CachedAudioFile> files = {run_file("/m/a.mp3", 200, 0, 40), run_file("/m/b.mp3", 200, 0, 40),
                                          run_file("/m/c.mp3", 200, 0, 40), run_file("/m/d.mp3", 200, 900, 40)};
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = pages * uint64_t(sysconf(_SC_PAGESIZE)) + spare_mb * 1024 * 1024;
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    kl::AppHandle app;
    auto groups = kl::group_duplicates(std::move(files), settings(40, 5, 5, max_threads),
                                       std::make_shared<kl::ScanControl>(), kl::scan_events_to(app));
    std::fprintf(stderr, "groups=%zu members=%zu\n", groups.size(), groups.empty() ? 0 : groups[0].files.size());
    std::fflush(stderr);
    _exit(0);
}

// A library of many files grouped by threads the system limits or that fail on the way:
// the groups are those of a single-thread run.
TEST(GroupingDeathTest, GroupsDoNotDependOnTheThreadsThatRan) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Fixture fx = mixed_library(7, 120);
    const kl::ScanSettings one = settings(20, 10, 5, 1);
    const std::string expect = describe(Harness().run(fx.files, one));
    ASSERT_FALSE(expect.empty());
    kl::ScanSettings all = one;
    all.max_threads = ~uint64_t{0};

    // A worker whose first progress report fails ends there; what it had not compared is
    // compared after the others.
    {
        Harness h;
        auto failed = std::make_shared<std::atomic<bool>>(false);
        h.sink->on_event = [failed](const Event&) {
            if (!failed->exchange(true)) throw std::runtime_error("report failed");
        };
        EXPECT_EQ(describe(h.run(fx.files, all)), expect);
        EXPECT_TRUE(failed->load());
    }
    // The child becomes a user of its own whose process limit leaves room for `allowed` more
    // threads (root is never limited) and asks for as many as there can be.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user with a process limit";
    for (rlim_t allowed : {0, 1, 3}) {
        SCOPED_TRACE(allowed);
        EXPECT_EXIT(
            {
                if (!kltest::limit_threads_as_own_user(allowed)) _exit(2);
                _exit(describe(Harness().run(fx.files, all)) == expect ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(GroupingDeathTest, ThreadsTheSystemRefusesDoNotEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Some threads start: they share the files.
    EXPECT_EXIT(group_under_address_limit(96, 1'000'000'000'000ull), testing::ExitedWithCode(0),
                "groups=1 members=3");
    // No thread starts: the calling thread compares alone.
    EXPECT_EXIT(group_under_address_limit(2, 4), testing::ExitedWithCode(0), "groups=1 members=3");
}

}  // namespace
