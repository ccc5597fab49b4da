// The stages of one scan in their fixed order, with the cancel and pause checks between
// them and the progress of each ending.
#include "scan/driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/file_names.h"
#include "base/utf8.h"
#include "scan/exact_pass.h"
#include "scan/file_facts.h"
#include "scan/fingerprint_stage.h"
#include "scan/grouping.h"
#include "scan/member_details.h"
#include "scan/report.h"
#include "scan/walk.h"
#include "store/vault_records.h"

namespace kl {

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Adds the time since the last lap to a stage's field and starts the next lap.
class StageClock {
public:
    explicit StageClock(ScanStageTimes* times) : times_(times), lap_(Clock::now()) {}
    void lap(double ScanStageTimes::*stage) {
        const auto now = Clock::now();
        if (times_) times_->*stage += std::chrono::duration<double>(now - lap_).count();
        lap_ = now;
    }

private:
    ScanStageTimes* times_;
    Clock::time_point lap_;
};

double files_per_minute(uint64_t files, Clock::time_point start) {
    double secs = elapsed_seconds(start);
    return secs > 0 ? static_cast<double>(files) / (secs / 60.0) : 0.0;
}

class ScanRun {
public:
    explicit ScanRun(ScanInputs in)
        : in_(std::move(in)),
          start_(Clock::now()),
          profile_(in_.profile ? *in_.profile : storage_profile()),
          clock_(in_.times.get()) {}

    Result<ScanResult> run() {
        progress(ScanPhase::ScanningDirectories, "Scanning directories...", 0, 0, 0);

        // Step 2: the walk, root by root.
        WalkContext walk{*in_.control, {}, {}, {}};
        note_retained_links(walk);
        std::vector<RootFileList> roots;
        for (const auto& root : in_.directories) {
            if (cancelled()) return cancel_end(true);
            if (!in_.control->wait_while_paused()) return cancel_end(false);
            if (auto list = walk_root(root, in_.settings.included_formats, walk)) roots.push_back(std::move(*list));
        }
        list_unmet_deferred_files(walk, roots, in_.settings.included_formats);
        unnamed_ = std::move(walk.unnamed);
        clock_.lap(&ScanStageTimes::walk);

        // Step 3: the merged list.
        std::vector<std::string> merged;
        for (const auto& r : roots) merged.insert(merged.end(), r.files.begin(), r.files.end());
        std::sort(merged.begin(), merged.end());
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());

        // Step 4: the file set, through the exact pass when asked.
        ExactPassOutput exact;
        if (!in_.quick_scan) {
            exact.file_set.insert(merged.begin(), merged.end());
        } else {
            if (auto s = run_exact_pass(merged, *in_.control, profile_, exact); !s) {
                return std::move(s).take_error();
            }
            if (cancelled()) return cancel_end(true);
        }
        clock_.lap(&ScanStageTimes::exact_pass);

        // Step 5: nothing to scan.
        if (exact.file_set.empty()) {
            write_scan_report(in_.desktop, 0, unnamed_.size(), unnamed_, start_);
            progress(ScanPhase::Completed, "Scan completed. No files found.", 0, 0, 0);
            return ScanResult{};
        }

        ScanResult result;
        result.duplicate_groups = std::move(exact.duplicate_groups);
        result.exact_duplicate_groups = std::move(exact.exact_groups);
        if (in_.deep_scan || in_.ai_scan) {
            fingerprint_path(roots, exact.file_set, result);
        } else {
            quick_only_path(merged, exact.file_set, result);
        }

        // Step 12: the exact-group files after the others.
        const size_t exact_from = result.scanned_files.size();
        for (const auto& g : result.exact_duplicate_groups) {
            result.scanned_files.insert(result.scanned_files.end(), g.files.begin(), g.files.end());
        }
        clock_.lap(&ScanStageTimes::records);
        // Steps 13 and 14: member details and exact-duplicate durations, on as many workers
        // as the fingerprint stage and under its decode budget; the page is told how many
        // members are done. The exact groups list the same records: they get the same
        // duration and bit rate.
        MemberDetailsInputs details{.database = in_.database,
                                    .workers = fingerprint_worker_count(profile_, in_.settings.max_threads),
                                    .budget = decode_budget(),
                                    .byte_identical_groups = result.exact_duplicate_groups.size(),
                                    .on_member = [this](uint64_t done, uint64_t total) { preparing(done, total); }};
        if (const uint64_t members = member_count(result.duplicate_groups); members > 0) preparing(0, members);
        fill_member_details(result.duplicate_groups, details);
        fill_exact_durations(result.scanned_files, details);
        size_t at = exact_from;
        for (auto& g : result.exact_duplicate_groups) {
            for (auto& f : g.files) {
                f.duration = result.scanned_files[at].duration;
                f.bitrate = result.scanned_files[at].bitrate;
                ++at;
            }
        }
        clock_.lap(&ScanStageTimes::member_details);
        return result;
    }

private:
    // The hard links the vault left where quarantined files were that are still a name of
    // their kept file: the walk lists that file under its kept path, not the link's.
    void note_retained_links(WalkContext& walk) {
        if (!in_.database.connection) return;
        auto links = list_retained_links(in_.database);
        if (!links) return;
        for (const auto& l : *links) {
            struct stat at, kept;
            if (l.kind != RetainedLinkKind::Hard || ::stat(l.original_path.c_str(), &at) != 0 ||
                ::stat(l.kept_path.c_str(), &kept) != 0 || at.st_dev != kept.st_dev || at.st_ino != kept.st_ino) {
                continue;
            }
            FileIdentity id{static_cast<uint64_t>(at.st_dev), static_cast<uint64_t>(at.st_ino)};
            walk.retained_links[id].push_back(l.original_path);
        }
    }

    bool cancelled() const { return in_.control->cancelled(); }

    void progress(ScanPhase phase, std::string text, uint64_t total, uint64_t processed, uint64_t groups) const {
        if (in_.observer) in_.observer->progress(ScanProgress{phase, total, processed, std::move(text), groups});
    }

    // The Completed event of a run that goes on to the member details.
    void completed(std::string text, uint64_t total, uint64_t processed, uint64_t groups) {
        completed_ = ScanProgress{ScanPhase::Completed, total, processed, std::move(text), groups};
        progress(ScanPhase::Completed, completed_.current_file, total, processed, groups);
    }

    // While the members are filled: the Completed event again, with the count as its text.
    void preparing(uint64_t done, uint64_t members) const {
        progress(ScanPhase::Completed, "Preparing results: " + std::to_string(done) + " / " + std::to_string(members),
                 completed_.total_files, completed_.files_processed, completed_.groups_found);
    }

    // The run's one decode budget, shared by the fingerprint workers and the member details.
    std::shared_ptr<DecodeBudget> decode_budget() {
        if (!budget_) {
            budget_ = std::make_shared<DecodeBudget>(in_.decode_budget_bytes != 0 ? in_.decode_budget_bytes
                                                                                    : default_decode_budget());
        }
        return budget_;
    }

    // The run ends with nothing: the report, the Cancelled progress (unless the cancel was
    // seen while paused) and an empty result.
    ScanResult cancel_end(bool tell_cancelled) const {
        write_scan_report(in_.desktop, 0, 0, {}, start_);
        if (tell_cancelled) progress(ScanPhase::Cancelled, "Scan cancelled", 0, 0, 0);
        return ScanResult{};
    }

    // Steps 7 to 10.
    void fingerprint_path(const std::vector<RootFileList>& roots, const std::unordered_set<std::string>& file_set,
                          ScanResult& result) {
        const uint64_t n = file_set.size();
        progress(ScanPhase::Fingerprinting, "Preparing fingerprinting...", n, 0, 0);
        FingerprintStageInputs stage_in{.database = in_.database,
                                        .settings = in_.settings,
                                        .control = in_.control,
                                        .observer = in_.observer,
                                        .profile = profile_,
                                        .budget = decode_budget()};
        FingerprintStageOutcome stage = run_fingerprint_stage(roots, file_set, stage_in);
        clock_.lap(&ScanStageTimes::fingerprint);
        if (ScanStageTimes* t = in_.times.get()) {
            // The stage's own clock splits its time into the work and the pause.
            t->fingerprint -= stage.pause_seconds;
            t->pause += stage.pause_seconds;
            t->workers = stage.workers;
            t->worker_busy += static_cast<double>(stage.busy_ns->load()) / 1e9;
        }

        // Only deepScan compares; aiScan alone fingerprints and caches.
        if (in_.deep_scan) {
            std::vector<DuplicateGroup> acoustic =
                group_duplicates(stage.results, in_.settings, in_.control, in_.observer);
            for (auto& g : acoustic) result.duplicate_groups.push_back(std::move(g));
        }
        clock_.lap(&ScanStageTimes::grouping);

        // Workers left running after a cancel may still add failures and count files
        // until this point; what they record later belongs to no result.
        const ScanFailureList failures = stage.failure_list();
        const uint64_t processed = stage.processed->load();
        ScanFailureList report_list = failures;
        report_list.insert(report_list.end(), unnamed_.begin(), unnamed_.end());
        write_scan_report(in_.desktop, processed, report_list.size(), report_list, start_);
        result.execution_velocity = files_per_minute(stage.results.size() + failures.size(), start_);

        std::unordered_set<std::string> members;
        for (const auto& g : result.duplicate_groups) {
            for (const auto& f : g.files) members.insert(f.file_path);
        }
        for (const auto& r : stage.results) {
            ScannedFileInfo rec;
            rec.file_path = r.file_path;
            rec.format = r.format;
            rec.file_size = static_cast<int64_t>(r.file_size);
            rec.bitrate = r.bitrate;
            rec.duration = r.duration;
            rec.last_modified = static_cast<int64_t>(r.last_modified);
            rec.status = members.count(r.file_path) ? kStatusDuplicate : kStatusHealthy;
            result.scanned_files.push_back(std::move(rec));
        }
        for (const auto& [path, error] : failures) {
            ScannedFileInfo rec;
            rec.file_path = path;
            auto ext = path_extension(path);
            rec.format = ext ? ascii_upper(*ext) : "UNKNOWN";
            if (auto st = file_stamp(path)) rec.file_size = static_cast<int64_t>(st->size);
            rec.status = kStatusCorrupted;
            result.scanned_files.push_back(std::move(rec));
        }

        const uint64_t g = result.duplicate_groups.size();
        std::string text = cancelled() ? "Scan terminated. Found " + std::to_string(g) + " groups from " +
                                             std::to_string(processed) + " files."
                                       : "Scan finished! Found " + std::to_string(g) + " groups.";
        completed(std::move(text), n, processed, g);
    }

    // Step 11.
    void quick_only_path(const std::vector<std::string>& merged, const std::unordered_set<std::string>& file_set,
                         ScanResult& result) {
        const uint64_t n = file_set.size();
        for (const auto& path : merged) {
            if (!file_set.count(path)) continue;
            ScannedFileInfo rec;
            rec.file_path = path;
            rec.format = ascii_upper(path_extension(path).value_or(""));
            if (auto st = file_stamp(path)) {
                rec.file_size = static_cast<int64_t>(st->size);
                rec.last_modified = st->modified_ms;
            }
            rec.status = kStatusHealthy;
            result.scanned_files.push_back(std::move(rec));
        }
        completed("Scan completed.", n, n, result.duplicate_groups.size());
        write_scan_report(in_.desktop, n, unnamed_.size(), unnamed_, start_);
        result.execution_velocity = files_per_minute(n, start_);
    }

    ScanInputs in_;
    Clock::time_point start_;
    StorageProfile profile_;
    ScanFailureList unnamed_;
    StageClock clock_;
    ScanProgress completed_;
    std::shared_ptr<DecodeBudget> budget_;
};

}  // namespace

Result<ScanResult> run_scan(ScanInputs in) { return ScanRun(std::move(in)).run(); }

}  // namespace kl
