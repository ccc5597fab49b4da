/*
 * Serializes one scan's duplicate groups as JSON and saves it under a timestamped name in a log
 * folder on the Desktop, never over an earlier log. scan_log_text numbers the groups from 1. In
 * each group it writes the pivot (found by log_pivot_index) once without a similarity, and every
 * other member with one. write_scan_log reads the local time once, so the file name and
 * scan_timestamp name the same second. It creates the folder when it is missing and adds numeric
 * suffixes when a name is taken.
 */
#include "scan/scan_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "base/atomic_file.h"
#include "base/json_writer.h"
#include "scan/detail/scan_log.h"

namespace kl {

namespace fs = std::filesystem;

namespace detail {

// Below 0.1 gives Low, 0.1 through 0.25 inclusive gives Good, and above that gives High; for
// example 0.25 gives Good and 0.26 gives High.
const char* volume_tag(float rms) {
    if (rms < 0.1f) return "Low";
    if (rms <= 0.25f) return "Good";
    return "High";
}

// The pivot is the first member whose similarity is within 1e-5 of 100. If no member matches, or
// the group is empty, index 0 is used. For example, similarities 97.5, 100, 100 give index 1.
size_t log_pivot_index(const DuplicateGroup& g) {
    for (size_t i = 0; i < g.files.size(); ++i) {
        if (std::fabs(g.files[i].similarity_to_pivot - 100.0) < 0.00001) return i;
    }
    return 0;
}

}  // namespace detail

namespace {

void write_entry(JsonWriter& w, const DuplicateFileInfo& f, bool with_similarity) {
    w.begin_object()
        .field("path", f.file_path)
        .field("format", f.format)
        .field("bitrate", f.bitrate)
        .field("duration", f.duration)
        .field("rms_loudness", f.rms_loudness)
        .field("volume_tag", detail::volume_tag(f.rms_loudness));
    // The pivot entry omits similarity_to_pivot because it would only compare the file with
    // itself.
    if (with_similarity) w.field("similarity_to_pivot", f.similarity_to_pivot);
    w.end_object();
}

std::string format_time(const std::tm& t, const char* fmt) {
    char buf[128];
    // strftime returns 0 when the text does not fit in 128 bytes, which yields an empty string
    // rather than garbage.
    size_t n = std::strftime(buf, sizeof buf, fmt, &t);
    return std::string(buf, n);
}

}  // namespace

namespace detail {

std::string scan_log_file_name(const std::tm& local_time) {
    return format_time(local_time, "Kestralune_%Y-%m-%d_%H-%M-%S.json");
}

std::string scan_log_text(const std::vector<DuplicateGroup>& groups, const std::tm& local_time) {
    std::string out;
    JsonWriter w(out, true);
    w.begin_object()
        .field("scan_timestamp", format_time(local_time, "%Y-%m-%dT%H:%M:%S"))
        .field("kestralune_version", kScanLogVersion)
        .field("total_groups", static_cast<uint64_t>(groups.size()));
    w.key("groups").begin_array();
    // Pre-incremented below, so group ids start at 1.
    uint64_t id = 0;
    for (const auto& g : groups) {
        w.begin_object().field("group_id", ++id);
        // For an empty group this returns 0, and the loop below writes nothing, so duplicates
        // becomes an empty array.
        size_t pivot = detail::log_pivot_index(g);
        w.key("pivot_file");
        if (g.files.empty()) {
            w.null();  // groups reaching the log always have members
        } else {
            write_entry(w, g.files[pivot], false);
        }
        w.key("duplicates").begin_array();
        for (size_t i = 0; i < g.files.size(); ++i) {
            // Every member except the pivot appears here, so each member is written exactly once
            // per group.
            if (i != pivot) write_entry(w, g.files[i], true);
        }
        w.end_array().end_object();
    }
    w.end_array().end_object();
    return out;
}

}  // namespace detail

std::optional<fs::path> write_scan_log(const std::vector<DuplicateGroup>& groups, const fs::path& desktop) {
    time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string text = detail::scan_log_text(groups, local);

    fs::path folder = desktop / kScanLogFolder;
    struct stat st;
    // Creation is tried only when stat fails; any error is left for the write below to report.
    if (::stat(folder.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(folder, ec);  // errors show up when the file is written
    }
    std::string name = detail::scan_log_file_name(local);
    // The name format always ends in ".json", so removing 5 characters leaves the stem; "X.json"
    // then becomes "X_2.json", "X_3.json" and so on.
    std::string stem = name.substr(0, name.size() - 5);  // without ".json"
    for (int n = 1; n <= 1000; ++n) {
        fs::path target = folder / (n == 1 ? name : stem + "_" + std::to_string(n) + ".json");
        Status s = write_file_atomically(target, text, false);
        if (s) return target;
        std::error_code ec;
        // A failed write counts as a name clash only when something exists at the target;
        // symlink_status makes even a dangling link count, and then the next suffix is tried.
        if (!fs::exists(fs::symlink_status(target, ec))) return std::nullopt;  // not a name clash: give up
    }
    return std::nullopt;
}

}  // namespace kl
