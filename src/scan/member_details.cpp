// Every duplicate-group member gets its tags, duration, bit rate, loudness and waveform
// text, from the fingerprint cache when a row matches and from the tag reader and a decode
// otherwise; every "Exact Duplicate" record gets its duration and bit rate. The files are
// shared among worker threads, and each file's work writes only its own member or record,
// so the answer does not depend on which worker took which file or when. Byte-identical
// copies decode to the same signal: the copies of an exact group that would open the same
// way share one decode.
#include "scan/member_details.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "analysis/preprocess.h"
#include "base/file_names.h"
#include "base/scan_control.h"
#include "base/utf8.h"
#include "base/worker_threads.h"
#include "media/properties.h"
#include "platform/system_info.h"
#include "scan/file_facts.h"
#include "scan/fingerprint_stage.h"
#include "store/fingerprint_cache.h"

namespace kl {

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<CachedAudioFile> matching_row(DbManager& db, const std::string& path, uint64_t size, int64_t modified) {
    if (!db.connection || size == 0) return std::nullopt;
    auto hit = load_cached_file(db, path, size, static_cast<uint64_t>(std::max<int64_t>(modified, 0)));
    if (!hit || !*hit) return std::nullopt;
    return std::move(**hit);
}

// What a member takes from one decode of its file.
struct MemberSignal {
    std::string waveform_peaks;
    float rms = 0;
    double decoded_secs = 0;
};

// The decodes of this step hold shares of the scan's budget. They answer to a control of
// their own that nothing cancels: a cancel of the scan has no effect now.
struct Decoder {
    DecodeBudget& budget;
    ScanControl uncancelled;

    std::optional<MemberSignal> decode(const std::string& path) {
        BudgetShare share(budget, uncancelled);
        auto audio = load_preprocessed_audio(path, share.bounds());
        if (!audio) return std::nullopt;
        MemberSignal s{std::move(audio->waveform_peaks), audio->rms, audio->decoded_secs};
        std::vector<float>().swap(audio->samples);  // freed before the share is given back
        return s;
    }
};

// The signal of the files of one job, decoded when a member first needs it.
class SharedSignal {
public:
    SharedSignal(Decoder& decoder, std::string path) : decoder_(decoder), path_(std::move(path)) {}
    const std::optional<MemberSignal>& get() {
        if (!decoded_) signal_ = decoder_.decode(path_);
        decoded_ = true;
        return signal_;
    }

private:
    Decoder& decoder_;
    std::string path_;
    bool decoded_ = false;
    std::optional<MemberSignal> signal_;
};

void fill_member(DbManager& db, SharedSignal& decoded, DuplicateFileInfo& m) {
    auto stamp = file_stamp(m.file_path);
    const uint64_t size = stamp ? stamp->size : 0;
    const int64_t modified = stamp ? stamp->modified_ms : now_ms();

    if (auto row = matching_row(db, m.file_path, size, modified)) {
        if (row->waveform_peaks.empty()) {
            if (const auto& signal = decoded.get()) {
                row->waveform_peaks = signal->waveform_peaks;
                (void)store_cached_file(db, *row);
            }
        }
        m.duration = row->duration;
        m.bitrate = row->bitrate;
        m.tags = row->tags;
        m.has_artwork = row->has_artwork;
        m.rms_loudness = row->rms_loudness;
        m.waveform_peaks = std::move(row->waveform_peaks);
        return;
    }

    if (auto props = read_audio_properties(m.file_path)) copy_properties(*props, m);
    const auto& signal = decoded.get();
    if (!signal) return;
    m.waveform_peaks = signal->waveform_peaks;
    m.rms_loudness = signal->rms;
    // A container that does not state its length: the decoded length (before the silence
    // trim) stands in, here and in the row, rather than a zero-length file.
    if (!usable_duration(m.duration)) {
        m.duration = signal->decoded_secs;
        if (m.bitrate == 0) m.bitrate = compute_bitrate_kbps(size, m.duration);
    }
    if (!db.connection) return;

    CachedAudioFile row;
    row.file_path = m.file_path;
    row.file_name = path_file_name(m.file_path).value_or("Unknown");
    row.file_size = size;
    row.last_modified = static_cast<uint64_t>(std::max<int64_t>(modified, 0));
    row.duration = m.duration;
    row.format = m.format;
    row.bitrate = m.bitrate;
    row.tags = m.tags;
    row.has_artwork = m.has_artwork;
    row.rms_loudness = signal->rms;
    row.waveform_peaks = m.waveform_peaks;
    (void)store_cached_file(db, row);
}

void fill_exact_duration(DbManager& db, ScannedFileInfo& f) {
    if (auto stamp = file_stamp(f.file_path)) {
        if (auto row = matching_row(db, f.file_path, stamp->size, stamp->modified_ms)) {
            f.duration = row->duration;
            f.bitrate = row->bitrate;
            return;
        }
    }
    if (auto props = read_audio_properties(f.file_path)) {
        f.duration = props->duration_secs;
        f.bitrate = props->bitrate_kbps;
    }
}

// Runs job(i) once for every index of `order`, taken in that order by up to `workers`
// threads; returns when every job is done. A job's fault leaves its item as it was.
void on_workers(const std::vector<size_t>& order, uint64_t workers, const std::function<void(size_t)>& job) {
    if (order.empty()) return;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k; (k = next.fetch_add(1)) < order.size();) {
            try {
                job(order[k]);
            } catch (...) {
                // Out of memory or a library fault: this item keeps what it had.
            }
        }
    };
    // Nothing cancels the crew: every job is waited for.
    WorkerCrew crew(std::make_shared<ScanControl>(), kWorkerStackBytes);
    const uint64_t wanted = bounded_thread_count(workers, order.size());
    for (uint64_t k = 0; k < wanted; ++k) {
        if (!crew.start(work)) break;  // the system refuses more threads: the ones started share the work
    }
    if (crew.size() == 0) work();
    crew.join();
}

// The members that share one decode, as indexes into the list of all members: in the
// byte-identical groups, the copies that exist with the group's size under one extension
// (the decoder is chosen by it); every other member alone. Largest first, so that no long
// file starts last.
std::vector<std::vector<size_t>> decode_jobs(const std::vector<DuplicateGroup>& groups, size_t byte_identical) {
    std::vector<std::vector<size_t>> jobs;
    std::vector<int64_t> sizes;
    size_t at = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        std::map<std::pair<std::string, uint64_t>, size_t> shared;
        for (const auto& m : groups[g].files) {
            const size_t i = at++;
            if (g < byte_identical) {
                auto stamp = file_stamp(m.file_path);
                if (stamp && stamp->size > 0) {
                    const auto key = std::make_pair(utf8_lower_text(path_extension(m.file_path).value_or("")), stamp->size);
                    auto [it, fresh] = shared.emplace(key, jobs.size());
                    if (!fresh) {
                        jobs[it->second].push_back(i);
                        continue;
                    }
                }
            }
            jobs.push_back({i});
            sizes.push_back(m.file_size);
        }
    }
    std::vector<size_t> order(jobs.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    std::vector<std::vector<size_t>> sorted;
    sorted.reserve(jobs.size());
    for (size_t k : order) sorted.push_back(std::move(jobs[k]));
    return sorted;
}

}  // namespace

uint64_t member_count(const std::vector<DuplicateGroup>& groups) {
    uint64_t n = 0;
    for (const auto& g : groups) n += g.files.size();
    return n;
}

void fill_member_details(std::vector<DuplicateGroup>& groups, const MemberDetailsInputs& in) {
    std::vector<DuplicateFileInfo*> members;
    for (auto& g : groups) {
        for (auto& m : g.files) members.push_back(&m);
    }
    const std::vector<std::vector<size_t>> jobs = decode_jobs(groups, in.byte_identical_groups);
    std::vector<size_t> order(jobs.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;

    auto budget = in.budget ? in.budget : std::make_shared<DecodeBudget>(default_decode_budget());
    Decoder decoder{*budget, {}};
    std::mutex told;
    uint64_t done = 0;
    on_workers(order, in.workers, [&](size_t job) {
        SharedSignal decoded(decoder, members[jobs[job].front()]->file_path);
        for (size_t i : jobs[job]) {
            DbManager db = in.database;
            try {
                fill_member(db, decoded, *members[i]);
            } catch (...) {
                // Out of memory or a library fault: the member keeps what it had, and counts as done.
            }
            std::lock_guard lock(told);
            ++done;
            if (in.on_member) in.on_member(done, members.size());
        }
    });
}

void fill_exact_durations(std::vector<ScannedFileInfo>& files, const MemberDetailsInputs& in) {
    std::vector<size_t> order;
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].status == kStatusExactDuplicate && files[i].duration == 0.0) order.push_back(i);
    }
    on_workers(order, in.workers, [&](size_t i) {
        DbManager db = in.database;
        fill_exact_duration(db, files[i]);
    });
}

}  // namespace kl
