#include "scan/grouping.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "analysis/similarity.h"
#include "base/worker_threads.h"
#include "platform/large_buffer.h"
#include "platform/system_info.h"

namespace kl {

// ============================================================================
// Duration rules
// ============================================================================

namespace {

// The larger of two durations; a NaN one is ignored (both NaN give NaN).
double larger_duration(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
}

uint64_t saturating_u64(float v) {
    if (!(v > 0.0f)) return 0;  // NaN and negatives
    if (v >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

}  // namespace

bool durations_compatible(double a, double b, double max_pct) {
    double d = larger_duration(a, b);
    if (!(d > 0)) return true;
    double difference = std::fabs(a - b) / d * 100.0;
    double minutes = d / 60.0;
    double tier = minutes < 5.0 ? 5.0 : (minutes <= 30.0 ? 3.0 : 1.0);
    double limit = std::fmin(max_pct, tier);
    return !(difference > limit);
}

uint64_t required_matches(double a, double b, uint64_t min_matching) {
    float minutes32 = static_cast<float>(larger_duration(a, b)) / 60.0f;
    if (minutes32 > 10.0f) return saturating_u64((minutes32 / 5.0f) * static_cast<float>(min_matching));
    return min_matching;
}

// ============================================================================
// Shared structures of one grouping run
// ============================================================================

// A file's tokens with their positions, ordered by token (ties in list order).
struct TokenView {
    const uint64_t* tokens = nullptr;
    const uint32_t* positions = nullptr;
    size_t size = 0;
};

struct CompareShared {
    std::vector<CachedAudioFile> files;
    // Has tokens and one position per token. Any other file never votes and never matches.
    std::vector<uint8_t> usable;
    // Files in comparison order: finite positive durations ascending [0, positive_end),
    // then zero, negative and minus-infinite durations [positive_end, open_start), then
    // NaN and plus-infinite durations [open_start, N), which pass the duration test with
    // every file. Within each class ties keep list order.
    std::vector<uint32_t> order;
    size_t positive_end = 0;
    size_t open_start = 0;
    // By rank, beside the order: what the candidate filter reads of every file it meets.
    std::vector<double> rank_duration;
    std::vector<uint32_t> rank_token_count;
    std::vector<TokenView> views;                 // by file index
    std::vector<std::vector<uint64_t>> own_tokens;     // sorted copies for files not in ascending order
    std::vector<std::vector<uint32_t>> own_positions;
    std::vector<uint32_t> path_id;  // files with the same path share their match list
    size_t path_count = 0;
};

struct Posting {
    uint32_t rank;      // the file's place in comparison order
    uint32_t position;  // frame of the token in that file
};

// Open addressing, linear probing. A slot holds the token, where its postings start and
// how many there are (0: an empty slot), so a lookup touches one slot.
struct IndexSlot {
    uint64_t key = 0;
    uint64_t begin = 0;
    uint64_t count = 0;
};

struct IndexShard {
    std::vector<IndexSlot, LargeBufferAllocator<IndexSlot>> slots;
    uint64_t mask = 0;
    std::vector<Posting, LargeBufferAllocator<Posting>> postings;  // grouped by token, each in comparison order
};

struct TokenIndex {
    std::vector<IndexShard> shards;
    uint64_t total = 0;

    std::span<const Posting> find(uint64_t token) const;
    // Asks the processor to fetch the slot a lookup of `token` starts at.
    void prefetch(uint64_t token) const;
};

struct Match {
    size_t other = 0;         // file index of the partner
    double similarity = 0.0;  // percent, as scored when the pair was accepted
};

struct MatchMap {
    std::mutex mutex;
    std::vector<std::vector<Match>> lists;  // by path id
};

struct WorkerGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    uint64_t workers = 1;

    void open_with(uint64_t w) {
        {
            std::lock_guard lock(mutex);
            workers = w;
            open = true;
        }
        opened.notify_all();
    }
    uint64_t wait_open() {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
        return workers;
    }
};

// What one comparison thread gets. Everything shared is reference counted, so a thread
// left running after a cancel keeps what it reads alive until it stops.
struct CompareWorkerContext {
    std::shared_ptr<ScanObserver> observer;  // none: nothing is told
    std::shared_ptr<const CompareShared> shared;
    std::shared_ptr<const TokenIndex> index;
    std::shared_ptr<MatchMap> matches;
    std::shared_ptr<std::atomic<uint64_t>> processed;
    std::shared_ptr<WorkerGate> gate;
    std::shared_ptr<const ScanControl> control;
    uint64_t worker_index = 0;  // k; the worker count W is fixed by the gate before work starts
    // Per file rank, set by the one worker that compares it: what a failed worker left is
    // compared after the others ended.
    std::shared_ptr<std::vector<uint8_t>> compared;
    double similarity_threshold = 0;
    uint64_t min_matching_tokens = 0;
    double max_duration_difference_pct = 0;
};

namespace {

uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

uint32_t shard_of(uint64_t h, size_t shard_count) {
    return static_cast<uint32_t>(((h >> 32) * static_cast<uint64_t>(shard_count)) >> 32);
}

}  // namespace

void TokenIndex::prefetch(uint64_t token) const {
    uint64_t h = mix64(token);
    const IndexShard& s = shards[shard_of(h, shards.size())];
    if (!s.slots.empty()) __builtin_prefetch(&s.slots[h & s.mask]);
}

std::span<const Posting> TokenIndex::find(uint64_t token) const {
    uint64_t h = mix64(token);
    const IndexShard& s = shards[shard_of(h, shards.size())];
    if (s.slots.empty()) return {};
    for (uint64_t i = h & s.mask;; i = (i + 1) & s.mask) {
        const IndexSlot& slot = s.slots[i];
        if (slot.count == 0) return {};
        if (slot.key == token) return {s.postings.data() + slot.begin, static_cast<size_t>(slot.count)};
    }
}

namespace {

std::shared_ptr<CompareShared> prepare_files(std::vector<CachedAudioFile> files) {
    auto s = std::make_shared<CompareShared>();
    s->files = std::move(files);
    const size_t n = s->files.size();
    s->usable.resize(n);
    s->views.resize(n);
    s->own_tokens.resize(n);
    s->own_positions.resize(n);

    for (size_t i = 0; i < n; ++i) {
        const CachedAudioFile& f = s->files[i];
        const auto& t = f.fingerprint_tokens;
        const auto& p = f.fingerprint_positions;
        s->usable[i] = !t.empty() && t.size() == p.size();
        if (!s->usable[i]) continue;
        if (strictly_ascending(t)) {
            s->views[i] = {t.data(), p.data(), t.size()};
            continue;
        }
        std::vector<size_t> idx(t.size());
        std::iota(idx.begin(), idx.end(), size_t{0});
        std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return t[a] < t[b]; });
        auto& ot = s->own_tokens[i];
        auto& op = s->own_positions[i];
        ot.reserve(idx.size());
        op.reserve(idx.size());
        for (size_t k : idx) {
            ot.push_back(t[k]);
            op.push_back(p[k]);
        }
        s->views[i] = {ot.data(), op.data(), ot.size()};
    }

    std::vector<uint32_t> positive, closed, open;
    for (size_t i = 0; i < n; ++i) {
        double d = s->files[i].duration;
        if (std::isnan(d) || d == std::numeric_limits<double>::infinity()) {
            open.push_back(static_cast<uint32_t>(i));
        } else if (d > 0) {
            positive.push_back(static_cast<uint32_t>(i));
        } else {
            closed.push_back(static_cast<uint32_t>(i));
        }
    }
    std::stable_sort(positive.begin(), positive.end(),
                     [&](uint32_t a, uint32_t b) { return s->files[a].duration < s->files[b].duration; });
    s->order = std::move(positive);
    s->positive_end = s->order.size();
    s->order.insert(s->order.end(), closed.begin(), closed.end());
    s->open_start = s->order.size();
    s->order.insert(s->order.end(), open.begin(), open.end());
    s->rank_duration.resize(n);
    s->rank_token_count.resize(n);
    for (size_t r = 0; r < n; ++r) {
        const CachedAudioFile& f = s->files[s->order[r]];
        s->rank_duration[r] = f.duration;
        s->rank_token_count[r] = static_cast<uint32_t>(std::min<size_t>(f.fingerprint_tokens.size(), std::numeric_limits<uint32_t>::max()));
    }

    std::unordered_map<std::string_view, uint32_t> ids;
    ids.reserve(n);
    s->path_id.resize(n);
    for (size_t i = 0; i < n; ++i) {
        auto [it, added] = ids.try_emplace(s->files[i].file_path, static_cast<uint32_t>(ids.size()));
        s->path_id[i] = it->second;
    }
    s->path_count = ids.size();
    return s;
}

// Builds the shard `which` of `shard_count`: every token whose hash falls in it, with its
// postings in comparison order (and list order within a file). Two passes over the
// files: counts, then placement. False when the run was cancelled meanwhile.
bool build_shard(const CompareShared& s, IndexShard& shard, uint32_t which, size_t shard_count,
                 const ScanControl& control) {
    shard.slots.assign(1024, IndexSlot{});
    shard.mask = 1023;
    uint64_t distinct = 0;

    auto grow = [&] {
        std::vector<IndexSlot, LargeBufferAllocator<IndexSlot>> slots(shard.slots.size() * 2);
        uint64_t mask = slots.size() - 1;
        for (const IndexSlot& old : shard.slots) {
            if (old.count == 0) continue;
            uint64_t i = mix64(old.key) & mask;
            while (slots[i].count != 0) i = (i + 1) & mask;
            slots[i] = old;
        }
        shard.slots.swap(slots);
        shard.mask = mask;
    };
    // The slot of a token, made when missing (pass 1) or known to exist (pass 2).
    auto slot_of = [&](uint64_t token, uint64_t h) -> IndexSlot& {
        for (uint64_t i = h & shard.mask;; i = (i + 1) & shard.mask) {
            IndexSlot& slot = shard.slots[i];
            if (slot.count == 0) {
                slot.key = token;
                return slot;
            }
            if (slot.key == token) return slot;
        }
    };

    const size_t n = s.order.size();
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t rank = 0; rank < n; ++rank) {
            if ((rank & 255) == 0 && control.cancelled()) return false;
            uint32_t f = s.order[rank];
            if (!s.usable[f]) continue;
            const auto& tokens = s.files[f].fingerprint_tokens;
            const auto& positions = s.files[f].fingerprint_positions;
            for (size_t t = 0; t < tokens.size(); ++t) {
                uint64_t h = mix64(tokens[t]);
                if (shard_of(h, shard_count) != which) continue;
                IndexSlot& slot = slot_of(tokens[t], h);
                if (pass == 0) {
                    if (slot.count++ == 0 && ++distinct * 2 > shard.slots.size()) grow();
                } else {
                    shard.postings[slot.begin++] = {static_cast<uint32_t>(rank), positions[t]};
                }
            }
        }
        if (pass == 0) {
            uint64_t sum = 0;
            for (IndexSlot& slot : shard.slots) {
                slot.begin = sum;  // the placement cursor during the second pass
                sum += slot.count;
            }
            shard.postings.resize(sum);
        }
    }
    for (IndexSlot& slot : shard.slots) slot.begin -= slot.count;
    return true;
}

// The inverted index, built on up to `threads` threads (the calling one included). Null
// when the run was cancelled while building.
std::shared_ptr<TokenIndex> build_index(const CompareShared& s, uint64_t threads,
                                        const std::shared_ptr<const ScanControl>& control) {
    uint64_t total = 0;
    for (size_t i = 0; i < s.files.size(); ++i) {
        if (s.usable[i]) total += s.files[i].fingerprint_tokens.size();
    }
    size_t shard_count = 1;
    if (total >= (1u << 18)) {
        uint64_t hw = std::max(1u, std::thread::hardware_concurrency());
        shard_count = static_cast<size_t>(std::clamp<uint64_t>(std::min(threads, hw), 1, 64));
    }
    auto index = std::make_shared<TokenIndex>();
    index->shards.resize(shard_count);
    index->total = total;

    std::vector<uint8_t> ok(shard_count, 0);
    // Out of memory while building a shard fails that shard, never the process; every
    // helper is joined before the result is looked at.
    auto build = [&](uint32_t w) {
        try {
            ok[w] = build_shard(s, index->shards[w], w, shard_count, *control);
        } catch (const std::exception&) {
            ok[w] = 0;
        }
    };
    WorkerCrew helpers(control);
    std::vector<uint32_t> on_caller = {0};
    for (uint32_t w = 1; w < shard_count; ++w) {
        if (!helpers.start([&build, w] { build(w); })) on_caller.push_back(w);
    }
    for (uint32_t w : on_caller) build(w);
    helpers.join();
    for (uint8_t v : ok) {
        if (!v) return nullptr;
    }
    return index;
}

// ---- one comparison thread ----

struct VoteCell {
    uint32_t all = 0;   // postings shared with the processed file
    uint32_t near = 0;  // of them, at an offset within the offset window
};

// Offsets -kVoteWindow..kVoteWindow, counted over the shared tokens of two files.
struct OffsetVotes {
    std::vector<uint32_t> counts = std::vector<uint32_t>(2 * kVoteWindow + 1, 0);
    int64_t lo = 0, hi = -1;  // touched range (as offsets)

    void add(int64_t d) {
        if (hi < lo) {
            lo = hi = d;
        } else {
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        ++counts[static_cast<size_t>(d + kVoteWindow)];
    }
    // The most voted offset; among equal votes the smallest offset. Clears the table.
    std::optional<std::pair<int64_t, uint32_t>> take_best() {
        if (hi < lo) return std::nullopt;
        int64_t best = lo;
        uint32_t votes = 0;
        for (int64_t d = lo; d <= hi; ++d) {
            uint32_t& c = counts[static_cast<size_t>(d + kVoteWindow)];
            if (c > votes) {
                votes = c;
                best = d;
            }
            c = 0;
        }
        lo = 0;
        hi = -1;
        return std::pair{best, votes};
    }
};

// Votes (position in a minus position in b) for every pair of equal tokens within the window.
void vote_offsets(const TokenView& a, const TokenView& b, int64_t window, OffsetVotes& votes) {
    size_t i = 0, k = 0;
    while (i < a.size && k < b.size) {
        uint64_t x = a.tokens[i], y = b.tokens[k];
        if (x < y) {
            ++i;
        } else if (y < x) {
            ++k;
        } else {
            size_t i2 = i, k2 = k;
            while (i2 < a.size && a.tokens[i2] == x) ++i2;
            while (k2 < b.size && b.tokens[k2] == x) ++k2;
            for (size_t p = i; p < i2; ++p) {
                for (size_t q = k; q < k2; ++q) {
                    int64_t d = static_cast<int64_t>(a.positions[p]) - static_cast<int64_t>(b.positions[q]);
                    if (d >= -window && d <= window) votes.add(d);
                }
            }
            i = i2;
            k = k2;
        }
    }
}

// The first posting with rank >= r. Ranks of a token's postings spread over all files, so
// the search starts where r would lie if they spread evenly and gallops from there.
size_t rank_guess(size_t n, size_t r, size_t files) {
    size_t g = static_cast<size_t>(static_cast<unsigned __int128>(n) * r / files);
    return g >= n ? n - 1 : g;
}

size_t lower_rank(std::span<const Posting> list, size_t r, size_t files) {
    const size_t n = list.size();
    const Posting* p = list.data();
    auto below = [](const Posting& x, size_t v) { return x.rank < v; };
    size_t g = rank_guess(n, r, files);
    if (p[g].rank < r) {
        size_t lo = g;
        for (size_t step = 1;; step <<= 1) {
            size_t q = lo + step;
            if (q >= n) return static_cast<size_t>(std::lower_bound(p + lo + 1, p + n, r, below) - p);
            if (p[q].rank >= r) return static_cast<size_t>(std::lower_bound(p + lo + 1, p + q, r, below) - p);
            lo = q;
        }
    }
    size_t hi = g;
    for (size_t step = 1;; step <<= 1) {
        if (hi < step) return static_cast<size_t>(std::lower_bound(p, p + hi, r, below) - p);
        size_t q = hi - step;
        if (p[q].rank < r) return static_cast<size_t>(std::lower_bound(p + q + 1, p + hi, r, below) - p);
        hi = q;
    }
}

struct WorkerScratch {
    std::vector<std::span<const Posting>> lists;  // per token of the processed file
    std::vector<VoteCell> cells;
    std::vector<uint32_t> touched;  // cells with votes, in first-vote order
    std::vector<uint32_t> survivors;
    std::vector<uint64_t> shifted;
    OffsetVotes votes;
};

// Full evaluation of one candidate pair, lower file index first. The similarity when accepted.
std::optional<double> evaluate_pair(const CompareShared& s, const CompareWorkerContext& ctx, size_t lo, size_t hi,
                                    uint64_t required, WorkerScratch& w) {
    OffsetVotes& votes = w.votes;
    vote_offsets(s.views[lo], s.views[hi], kVoteWindow, votes);
    auto best = votes.take_best();
    if (!best) return std::nullopt;
    auto [offset, count] = *best;
    if (offset < -kOffsetWindow || offset > kOffsetWindow || count < required) return std::nullopt;
    const CachedAudioFile& a = s.files[lo];
    const CachedAudioFile& b = s.files[hi];
    shift_tokens_into(b.fingerprint_tokens, b.fingerprint_positions, offset, w.shifted);
    SimilarityResult r = token_similarity(a.fingerprint_tokens, w.shifted);
    if (std::isnan(r.similarity) || r.similarity < ctx.similarity_threshold || r.chain < required) return std::nullopt;
    return r.similarity;
}

// The highest similarity a pair can reach: chain <= shared postings and chain <= the
// shifted list's length, so 200 x chain / (m + n') <= 200 x K / (m + K), in the same
// floating-point steps (every one of them is monotonic).
double similarity_ceiling(uint64_t shared, size_t m) {
    return dice_percent(shared, m, static_cast<size_t>(shared));
}

void process_file(const CompareShared& s, const TokenIndex& index, const CompareWorkerContext& ctx, size_t rank,
                  WorkerScratch& w) {
    const size_t n = s.order.size();
    const size_t c = s.order[rank];
    if (!s.usable[c] || index.total == 0) return;
    const CachedAudioFile& file = s.files[c];

    // The files after this one in comparison order that pass the duration test with it:
    // one stretch of its own class, and the class that passes with every file.
    size_t first_end;
    if (rank < s.positive_end) {
        size_t lo = rank + 1, hi = s.positive_end;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (durations_compatible(file.duration, s.rank_duration[mid], ctx.max_duration_difference_pct)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        first_end = lo;
    } else {
        first_end = n;  // the remaining closed files and the open ones all pass
    }
    const size_t first_begin = rank + 1;
    const size_t second_begin = rank < s.positive_end ? s.open_start : n;
    const size_t first_len = first_end - first_begin;
    const size_t window = first_len + (n - second_begin);
    if (window == 0) return;
    if (w.cells.size() < window) w.cells.resize(window);

    const auto& tokens = file.fingerprint_tokens;
    const auto& positions = file.fingerprint_positions;
    VoteCell* cells = w.cells.data();
    w.touched.clear();
    auto count_stretch = [&](std::span<const Posting> list, size_t begin, size_t end, size_t base, int64_t pc) {
        for (auto it = list.begin() + static_cast<std::ptrdiff_t>(lower_rank(list, begin, n));
             it != list.end() && it->rank < end; ++it) {
            uint32_t cell = static_cast<uint32_t>(base + (it->rank - begin));
            VoteCell& v = cells[cell];
            if (v.all++ == 0) w.touched.push_back(cell);
            int64_t d = pc - static_cast<int64_t>(it->position);
            v.near += static_cast<uint64_t>(d + kOffsetWindow) <= static_cast<uint64_t>(2 * kOffsetWindow);
        }
    };
    // Lookups wait on memory: fetch slots a few tokens ahead, then the postings where the
    // search will start, and count a few tokens behind.
    constexpr size_t kAhead = 8;
    const size_t nt = tokens.size();
    const size_t start = first_len ? first_begin : second_begin;
    if (w.lists.size() < nt) w.lists.resize(nt);
    for (size_t i = 0; i < nt + 2 * kAhead; ++i) {
        if (i < nt) index.prefetch(tokens[i]);
        if (i >= kAhead && i - kAhead < nt) {
            size_t t = i - kAhead;
            std::span<const Posting> list = index.find(tokens[t]);
            w.lists[t] = list;
            if (!list.empty()) __builtin_prefetch(&list[rank_guess(list.size(), start, n)]);
        }
        if (i >= 2 * kAhead) {
            size_t t = i - 2 * kAhead;
            std::span<const Posting> list = w.lists[t];
            if (list.empty()) continue;
            int64_t pc = positions[t];
            if (first_len) count_stretch(list, first_begin, first_end, 0, pc);
            if (second_begin < n) count_stretch(list, second_begin, n, first_len, pc);
        }
    }

    // Candidates that can still pass: the best offset must lie in the offset window with
    // `required` votes, and the similarity ceiling must reach the threshold.
    w.survivors.clear();
    for (uint32_t cell : w.touched) {
        VoteCell v = cells[cell];
        cells[cell] = VoteCell{};
        size_t other_rank = cell < first_len ? first_begin + cell : second_begin + (cell - first_len);
        double other_duration = s.rank_duration[other_rank];
        uint64_t required = required_matches(file.duration, other_duration, ctx.min_matching_tokens);
        if (v.near < std::max<uint64_t>(required, 1) || v.all < required) continue;
        size_t j = s.order[other_rank];
        size_t m = j < c ? s.rank_token_count[other_rank] : file.fingerprint_tokens.size();
        if (similarity_ceiling(v.all, m) < ctx.similarity_threshold) continue;
        if (!durations_compatible(file.duration, other_duration, ctx.max_duration_difference_pct)) continue;
        w.survivors.push_back(static_cast<uint32_t>(j));
    }
    std::sort(w.survivors.begin(), w.survivors.end());

    for (uint32_t j : w.survivors) {
        if (ctx.control->cancelled()) break;
        ctx.control->wait_while_paused();
        size_t lo = std::min<size_t>(c, j), hi = std::max<size_t>(c, j);
        uint64_t required = required_matches(file.duration, s.files[j].duration, ctx.min_matching_tokens);
        auto sim = evaluate_pair(s, ctx, lo, hi, required, w);
        if (!sim) continue;
        std::lock_guard lock(ctx.matches->mutex);
        ctx.matches->lists[s.path_id[lo]].push_back({hi, *sim});
        ctx.matches->lists[s.path_id[hi]].push_back({lo, *sim});
    }
}

void tell_compare_progress(const CompareWorkerContext& ctx, uint64_t done, size_t total) {
    double pct = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    uint64_t percent = 0;
    if (pct >= 18446744073709551616.0) {
        percent = std::numeric_limits<uint64_t>::max();
    } else if (pct > 0) {
        percent = static_cast<uint64_t>(pct);
    }
    ScanProgress p;
    p.phase = ScanPhase::Comparing;
    p.total_files = 100;
    p.files_processed = percent;
    p.current_file = "Comparing Audio Waves... " + std::to_string(percent) + "%";
    p.groups_found = 0;
    if (ctx.observer) ctx.observer->progress(p);
}

void compare_rank(const CompareWorkerContext& ctx, size_t rank, WorkerScratch& scratch) {
    process_file(*ctx.shared, *ctx.index, ctx, rank, scratch);
    (*ctx.compared)[rank] = 1;
    uint64_t done = ctx.processed->fetch_add(1) + 1;
    tell_compare_progress(ctx, done, ctx.shared->order.size());
}

void run_worker(const CompareWorkerContext& ctx, uint64_t workers) {
    const CompareShared& s = *ctx.shared;
    const size_t n = s.order.size();
    WorkerScratch scratch;
    for (uint64_t rank = ctx.worker_index; rank < n; rank = workers > n - rank ? n : rank + workers) {
        if (ctx.control->cancelled()) return;
        ctx.control->wait_while_paused();
        compare_rank(ctx, static_cast<size_t>(rank), scratch);
    }
}

// The files a failed worker did not compare, on the calling thread once every worker has
// ended, so the groups do not depend on which threads could run.
void compare_left_over(const CompareWorkerContext& ctx) {
    WorkerScratch scratch;
    for (size_t rank = 0; rank < ctx.compared->size(); ++rank) {
        if ((*ctx.compared)[rank]) continue;
        if (ctx.control->cancelled()) return;
        ctx.control->wait_while_paused();
        try {
            compare_rank(ctx, rank, scratch);
        } catch (...) {
            // As for a worker: this file's comparisons are lost, the others' are not.
        }
    }
}

// The similarity of a group member to the pivot: the offset most voted within the offset
// window (ties: the smallest), the member shifted by it, scored against the pivot.
double rescore(const CompareShared& s, size_t pivot, size_t member, OffsetVotes& votes) {
    if (!s.usable[pivot] || !s.usable[member]) return 0.0;
    vote_offsets(s.views[pivot], s.views[member], kOffsetWindow, votes);
    auto best = votes.take_best();
    if (!best) return 0.0;
    const CachedAudioFile& m = s.files[member];
    std::vector<uint64_t> shifted = shift_tokens(m.fingerprint_tokens, m.fingerprint_positions, best->first);
    return token_similarity(s.files[pivot].fingerprint_tokens, shifted).similarity;
}

DuplicateFileInfo member_record(const CachedAudioFile& f, double similarity, bool selected) {
    DuplicateFileInfo d;
    d.file_path = f.file_path;
    d.file_name = f.file_name;
    d.file_size = static_cast<int64_t>(f.file_size);
    d.duration = f.duration;
    d.format = f.format;
    d.bitrate = f.bitrate;
    d.tags = f.tags;
    d.has_artwork = f.has_artwork;
    d.similarity_to_pivot = similarity;
    d.is_selected_for_deletion = selected;
    d.last_modified = static_cast<int64_t>(f.last_modified);
    d.rms_loudness = f.rms_loudness;
    d.waveform_peaks = f.waveform_peaks;
    return d;
}

// Breadth-first over the recorded matches, pivots in list order. Match lists are taken in
// partner order, so the groups do not depend on which thread recorded a pair first.
std::vector<DuplicateGroup> build_groups(const CompareShared& s, MatchMap& map) {
    std::lock_guard lock(map.mutex);
    for (auto& list : map.lists) {
        std::stable_sort(list.begin(), list.end(), [](const Match& a, const Match& b) { return a.other < b.other; });
    }
    std::vector<DuplicateGroup> groups;
    std::vector<uint8_t> visited(s.path_count, 0);
    OffsetVotes votes;
    std::deque<size_t> queue;
    for (size_t i = 0; i < s.files.size(); ++i) {
        uint32_t pid = s.path_id[i];
        if (visited[pid] || map.lists[pid].empty()) continue;
        DuplicateGroup g;
        g.files.push_back(member_record(s.files[i], 100.0, false));
        visited[pid] = 1;
        queue.assign(1, i);
        while (!queue.empty()) {
            size_t f = queue.front();
            queue.pop_front();
            for (const Match& m : map.lists[s.path_id[f]]) {
                uint32_t other = s.path_id[m.other];
                if (visited[other]) continue;
                visited[other] = 1;
                g.files.push_back(member_record(s.files[m.other], rescore(s, i, m.other, votes), true));
                queue.push_back(m.other);
            }
        }
        if (g.files.size() >= 2) groups.push_back(std::move(g));
    }
    return groups;
}

// Body of one comparison thread: processes every W-th file, votes for offsets against the
// files it shares tokens with, records accepted pairs and tells one progress (phase
// Comparing) per processed file. Stops at the next file or candidate after a cancel.
void compare_worker(CompareWorkerContext ctx) {
    uint64_t workers = ctx.gate->wait_open();
    try {
        run_worker(ctx, workers);
    } catch (...) {
        // A failed thread is ignored; what it recorded stays.
    }
}

}  // namespace

std::vector<DuplicateGroup> group_duplicates(std::vector<CachedAudioFile> files, const ScanSettings& settings,
                                             std::shared_ptr<const ScanControl> control,
                                             std::shared_ptr<ScanObserver> observer) {
    if (files.size() < 2) return {};
    std::shared_ptr<const CompareShared> shared = prepare_files(std::move(files));
    const uint64_t workers = bounded_thread_count(settings.max_threads == 0 ? 1 : settings.max_threads, shared->order.size());

    std::shared_ptr<const TokenIndex> index = build_index(*shared, workers, control);
    if (!index) return {};

    auto matches = std::make_shared<MatchMap>();
    matches->lists.resize(shared->path_count);
    auto processed = std::make_shared<std::atomic<uint64_t>>(0);
    auto gate = std::make_shared<WorkerGate>();

    CompareWorkerContext base{observer,
                              shared,
                              index,
                              matches,
                              processed,
                              gate,
                              control,
                              0,
                              std::make_shared<std::vector<uint8_t>>(shared->order.size(), 0),
                              settings.similarity_threshold,
                              settings.min_matching_tokens,
                              settings.max_duration_difference_pct};

    // Threads wait at the gate until the worker count is known: when the system refuses a
    // thread, the ones started so far share all the files between them.
    WorkerCrew crew(control);
    for (uint64_t k = 0; k < workers; ++k) {
        CompareWorkerContext ctx = base;
        ctx.worker_index = k;
        if (!crew.start([ctx = std::move(ctx)]() mutable { compare_worker(std::move(ctx)); })) break;
    }
    const uint64_t started = crew.size();
    gate->open_with(started == 0 ? 1 : started);
    if (started == 0) compare_worker(base);

    crew.wait();
    if (!control->cancelled()) {
        crew.join();
        try {
            compare_left_over(base);
        } catch (...) {
            // No room even for the scratch of one more comparison: what was recorded stays.
        }
    } else {
        crew.detach();
    }
    return build_groups(*shared, *matches);
}

}  // namespace kl
