// The driver waits for the workers of a root, or for a cancel.
#include "scan/fingerprint_stage.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <thread>

#include "analysis/fingerprint.h"
#include "analysis/preprocess.h"
#include "base/file_names.h"
#include "base/utf8.h"
#include "base/worker_threads.h"
#include "media/properties.h"
#include "platform/system_info.h"
#include "scan/detail/fingerprint_stage.h"
#include "scan/file_facts.h"

namespace kl {

namespace {

using Clock = std::chrono::steady_clock;

struct FileQueue {
    std::mutex mutex;
    std::deque<std::string> paths;
};

struct PendingCacheWrites {
    std::mutex mutex;
    std::vector<CachedAudioFile> rows;
};

struct FingerprintResults {
    std::mutex mutex;
    std::vector<CachedAudioFile> rows;
};

// What one worker thread is given; the shared members are released when it ends.
struct FingerprintWorkerContext {
    std::shared_ptr<ScanObserver> observer;
    std::shared_ptr<ScanControl> control;
    std::shared_ptr<FileQueue> queue;
    DbManager database;
    std::shared_ptr<PendingCacheWrites> pending;
    std::shared_ptr<FingerprintResults> results;
    std::shared_ptr<ScanFailureShare> failures;
    std::shared_ptr<std::atomic<uint64_t>> processed;
    std::shared_ptr<std::atomic<uint64_t>> busy_ns;
    std::shared_ptr<DecodeBudget> budget;
    double min_duration_seconds = 0;
    double max_duration_seconds = 0;
    size_t token_cap = 0;
    size_t peaks_per_frame = 0;
    uint64_t total_files = 0;
    float peak_min_magnitude = 0;
    float silence_threshold = 0;
};

bool outside_limits(double d, const FingerprintWorkerContext& ctx) {
    return d > ctx.max_duration_seconds || d < ctx.min_duration_seconds;
}

uint32_t whole_ms(Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms < 0) return 0;
    if (static_cast<uint64_t>(ms) > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(ms);
}

// A file whose stated length is within the limit may decode a little longer (padding,
// a rounded header): that much past the limit it is still analysed, not skipped.
constexpr double kStatedLengthSlack = 1.0;

void add_failure(const FingerprintWorkerContext& ctx, const std::string& path, std::string error) {
    std::lock_guard lock(ctx.failures->mutex);
    ctx.failures->list.emplace_back(path, std::move(error));
}

void queue_for_cache(FingerprintWorkerContext& ctx, const CachedAudioFile& record) {
    std::vector<CachedAudioFile> batch;
    {
        std::lock_guard lock(ctx.pending->mutex);
        ctx.pending->rows.push_back(record);
        if (ctx.pending->rows.size() < kCacheBatchRows) return;
        batch.swap(ctx.pending->rows);
    }
    if (ctx.database.connection) (void)store_cached_batch(ctx.database, std::move(batch));
}

enum class FileEnd {
    Counted,  // the file is counted and reported in progress
    Stop,     // the worker ends at a cancel check; the file is reported nowhere
};

// The file's part of the work between taking it and counting it.
FileEnd work_on_file(FingerprintWorkerContext& ctx, const std::string& path) {
    auto stamp = file_stamp(path);
    if (!stamp) return FileEnd::Counted;

    LedgerTick tick;
    tick.filename = path_file_name(path).value_or("Unknown");
    auto ext = path_extension(path);
    tick.ext = ext.value_or("");
    const auto started = Clock::now();
    const uint64_t modified = static_cast<uint64_t>(std::max<int64_t>(stamp->modified_ms, 0));

    std::optional<CachedAudioFile> record;
    if (ctx.database.connection) {
        auto hit = load_cached_file(ctx.database, path, stamp->size, modified);
        // A stored length of 0 stands for no known length: the row is analysed again.
        if (hit && *hit && usable_duration((*hit)->duration)) record = std::move(**hit);
    }

    if (record) {
        if (outside_limits(record->duration, ctx)) return FileEnd::Counted;
        if (record->waveform_peaks.empty()) {
            BudgetShare share(*ctx.budget, *ctx.control);
            auto audio = load_preprocessed_audio(path, share.bounds(ctx.max_duration_seconds + kStatedLengthSlack));
            if (!audio && ctx.control->cancelled()) return FileEnd::Stop;
            if (audio && !audio->too_long) {
                record->waveform_peaks = std::move(audio->waveform_peaks);
                if (ctx.database.connection) (void)store_cached_file(ctx.database, *record);
            }
        }
        tick.ms = 0;
    } else {
        std::optional<double> probed;
        if (auto p = probe_duration_secs(path); p && usable_duration(*p)) {
            if (outside_limits(*p, ctx)) return FileEnd::Counted;
            probed = *p;
        }

        // The decode stops once the stream is longer than the longest file kept, whatever
        // the header said: a small file that decodes to hours is skipped like a long one.
        BudgetShare share(*ctx.budget, *ctx.control);
        auto audio = load_preprocessed_audio(
            path, share.bounds(ctx.max_duration_seconds + (probed ? kStatedLengthSlack : 0.0)));
        if (!audio) {
            if (ctx.control->cancelled()) return FileEnd::Stop;
            add_failure(ctx, path, audio.error());
            return FileEnd::Counted;
        }
        if (ctx.control->cancelled()) return FileEnd::Stop;
        if (audio->too_long) return FileEnd::Counted;
        Fingerprint fp = extract_fingerprint(audio->samples, ctx.silence_threshold, ctx.peak_min_magnitude,
                                             ctx.peaks_per_frame, ctx.token_cap);
        if (ctx.control->cancelled()) return FileEnd::Stop;
        std::vector<float>().swap(audio->samples);  // freed before the budget share is given back
        share.release();

        CachedAudioFile r;
        r.file_path = path;
        r.file_name = tick.filename;
        r.file_size = stamp->size;
        r.last_modified = modified;
        auto props = read_audio_properties(path);
        if (props) {
            r.format = props->format;
            copy_properties(*props, r);
        } else {
            r.format = ext ? ascii_upper(*ext) : "UNKNOWN";
        }
        // A container that does not state its length would otherwise be cached as a
        // zero-length file that every later scan skips: the decoded length (before the
        // silence trim) stands in.
        if (!usable_duration(r.duration)) {
            r.duration = audio->decoded_secs;
            if (r.bitrate == 0) r.bitrate = compute_bitrate_kbps(r.file_size, r.duration);
        }
        r.fingerprint_tokens = std::move(fp.tokens);
        r.fingerprint_positions = std::move(fp.positions);
        r.rms_loudness = audio->rms;
        r.waveform_peaks = std::move(audio->waveform_peaks);

        record = std::move(r);
        queue_for_cache(ctx, *record);
        // The length was only known after decoding: the gate applies now. The row stays
        // cached, so a later scan skips the file without decoding it.
        if (!probed && outside_limits(record->duration, ctx)) return FileEnd::Counted;
        tick.ms = whole_ms(Clock::now() - started);
    }

    const double blob_bytes = 8.0 + 8.0 * static_cast<double>(record->fingerprint_tokens.size()) +
                              4.0 * static_cast<double>(record->fingerprint_positions.size());
    tick.size_kb = static_cast<float>(blob_bytes) / 1024.0f;
    if (ctx.observer) {
        try {
            ctx.observer->ledger_tick(tick);
        } catch (...) {
            // Delivery failures are ignored.
        }
    }
    std::lock_guard lock(ctx.results->mutex);
    ctx.results->rows.push_back(std::move(*record));
    return FileEnd::Counted;
}

void fingerprint_worker(FingerprintWorkerContext ctx) {
    for (;;) {
        if (ctx.control->cancelled() || !ctx.control->wait_while_paused()) return;
        std::string path;
        {
            std::lock_guard lock(ctx.queue->mutex);
            if (ctx.queue->paths.empty()) return;
            path = std::move(ctx.queue->paths.front());
            ctx.queue->paths.pop_front();
        }
        FileEnd end = FileEnd::Counted;
        const auto taken = Clock::now();
        try {
            end = work_on_file(ctx, path);
        } catch (const std::exception& e) {
            // Out of memory or a library fault: the file is listed as failed, the worker goes on.
            add_failure(ctx, path, std::string("Failed to analyse file: ") + e.what());
        } catch (...) {
            add_failure(ctx, path, "Failed to analyse file: unknown error");
        }
        ctx.busy_ns->fetch_add(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - taken).count()));
        if (end == FileEnd::Stop) return;
        const uint64_t n = ctx.processed->fetch_add(1) + 1;
        if (ctx.observer) {
            try {
                ctx.observer->progress(ScanProgress{ScanPhase::Fingerprinting, ctx.total_files, n, path, 0});
            } catch (...) {
                // Delivery failures are ignored.
            }
        }
    }
}

}  // namespace

uint64_t fingerprint_worker_count(const StorageProfile& profile, uint64_t max_threads) {
    if (!profile.ssd) return 1;
    if (max_threads != 0) return max_threads;
    return profile.threads > 3 ? profile.threads - 2 : 1;
}

namespace detail {

std::vector<std::string> fingerprint_queue_order(const RootFileList& root,
                                                 const std::unordered_set<std::string>& file_set) {
    std::vector<std::pair<std::string, uint64_t>> sized;
    for (const auto& path : root.files) {
        if (!file_set.count(path)) continue;
        auto st = file_stamp(path);
        sized.emplace_back(path, st ? st->size : 0);
    }
    std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> out;
    out.reserve(sized.size());
    for (auto& p : sized) out.push_back(std::move(p.first));
    return out;
}

}  // namespace detail

ScanFailureList FingerprintStageOutcome::failure_list() const {
    std::lock_guard lock(failures->mutex);
    return failures->list;
}

FingerprintStageOutcome run_fingerprint_stage(const std::vector<RootFileList>& roots,
                                              const std::unordered_set<std::string>& file_set,
                                              const FingerprintStageInputs& in) {
    FingerprintStageOutcome out;
    auto pending = std::make_shared<PendingCacheWrites>();
    auto results = std::make_shared<FingerprintResults>();
    auto budget = in.budget ? in.budget : std::make_shared<DecodeBudget>(default_decode_budget());
    out.workers = fingerprint_worker_count(in.profile, in.settings.max_threads);

    FingerprintWorkerContext base{.observer = in.observer,
                                  .control = in.control,
                                  .queue = nullptr,
                                  .database = in.database,
                                  .pending = pending,
                                  .results = results,
                                  .failures = out.failures,
                                  .processed = out.processed,
                                  .busy_ns = out.busy_ns,
                                  .budget = budget,
                                  .min_duration_seconds = in.settings.min_duration_seconds,
                                  .max_duration_seconds = in.settings.max_duration_seconds,
                                  .token_cap = static_cast<size_t>(in.settings.token_cap),
                                  .peaks_per_frame = static_cast<size_t>(in.settings.peaks_per_frame),
                                  .total_files = file_set.size(),
                                  .peak_min_magnitude = in.settings.peak_min_magnitude,
                                  .silence_threshold = in.settings.silence_threshold};

    for (const auto& root : roots) {
        if (root.files.empty()) continue;
        auto queue = std::make_shared<FileQueue>();
        std::vector<std::string> order = detail::fingerprint_queue_order(root, file_set);
        queue->paths.assign(std::make_move_iterator(order.begin()), std::make_move_iterator(order.end()));

        // More workers than files or processors would only start and end at once or wait.
        const uint64_t wanted = bounded_thread_count(out.workers, queue->paths.size());
        WorkerCrew crew(in.control, kWorkerStackBytes);
        for (uint64_t k = 0; k < wanted; ++k) {
            FingerprintWorkerContext ctx = base;
            ctx.queue = queue;
            // The system refuses more threads: the ones started share the queue.
            if (!crew.start([ctx = std::move(ctx)]() mutable { fingerprint_worker(std::move(ctx)); })) break;
        }
        out.threads_started += crew.size();
        if (crew.size() == 0) {
            FingerprintWorkerContext ctx = base;
            ctx.queue = queue;
            try {
                fingerprint_worker(std::move(ctx));
            } catch (...) {
                // As for a worker thread: the fault ends this worker only.
            }
        }

        crew.wait();
        if (in.control->cancelled()) {
            crew.detach();  // they stop at their next check, on their own
            out.cancelled = true;
            break;
        }
        crew.join();
    }

    std::vector<CachedAudioFile> rest;
    {
        std::lock_guard lock(pending->mutex);
        rest.swap(pending->rows);
    }
    if (!rest.empty() && in.database.connection) {
        DbManager db = in.database;
        (void)store_cached_batch(db, std::move(rest));
    }
    {
        std::lock_guard lock(results->mutex);
        out.results.swap(results->rows);
    }

    const auto flushed = Clock::now();
    if (in.observer) in.observer->progress(ScanProgress{ScanPhase::Comparing, 100, 0, "Comparing Audio Waves...", 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::this_thread::yield();
    out.pause_seconds = std::chrono::duration<double>(Clock::now() - flushed).count();
    return out;
}

}  // namespace kl
