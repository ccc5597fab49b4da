/*
 * Converts scan settings from the page's JSON and writes scan results, progress, status, ledger
 * and telemetry records as compact JSON. read_scan_settings accepts either an object keyed by the
 * eleven names in kSettingsKeys or an array of eleven values in that same order, and both forms
 * store each value through take_setting, whose case number is the key's index. The writers chain
 * JsonWriter calls, nesting records through the write_json overloads and serialize_disks, so the
 * output key names are fixed here.
 */
#include "api/scan_codecs.h"

#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include "api/args.h"

namespace kl {

namespace {

using Json = nlohmann::json;

// This order is the contract: it is the array form's element order, the index take_setting
// switches on, the order missing keys are reported in, and the order write_json writes.
constexpr std::array<std::string_view, 11> kSettingsKeys = {
    "similarityThreshold", "minMatchingTokens", "maxDurationDifferencePct", "minDurationSeconds",
    "maxThreads",          "includedFormats",   "maxDurationSeconds",       "tokenCap",
    "peaksPerFrame",       "peakMinMagnitude",  "silenceThreshold",
};

// Any JSON number is accepted; a string, boolean or null gives "invalid type: ..., expected f32"
// without any key prefix.
Result<float> json_to_f32(const Json& v) {
    // An integer goes straight to the nearest 32-bit float; a fraction through its 64-bit value.
    if (v.is_number_unsigned()) return static_cast<float>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<int64_t>());
    if (v.is_number_float()) return static_cast<float>(v.get<double>());
    return make_error(invalid_type(v, "f32"));
}

// Same rules as Args::string_array, but the causes are bare because settings errors carry no key
// or command prefix.
Result<std::vector<std::string>> json_to_strings(const Json& v) {
    if (!v.is_array()) return make_error(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Json& e : v) {
        if (!e.is_string()) return make_error(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Stores field i (declared order) of the settings from v.
Status take_setting(ScanSettings& s, size_t i, const Json& v) {
    // Each helper converts v with the reader's own cause and writes the field only when the
    // conversion succeeds.
    auto f64 = [&](double& dst) -> Status {
        auto r = json_to_f64(v);
        if (!r) return std::move(r).take_error();
        dst = *r;
        return {};
    };
    auto u64 = [&](uint64_t& dst) -> Status {
        auto r = json_to_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
        if (!r) return std::move(r).take_error();
        dst = *r;
        return {};
    };
    auto f32 = [&](float& dst) -> Status {
        auto r = json_to_f32(v);
        if (!r) return std::move(r).take_error();
        dst = *r;
        return {};
    };
    // The default case handles index 10, silenceThreshold; both callers pass only indexes below
    // kSettingsKeys.size().
    switch (i) {
        case 0: return f64(s.similarity_threshold);
        case 1: return u64(s.min_matching_tokens);
        case 2: return f64(s.max_duration_difference_pct);
        case 3: return f64(s.min_duration_seconds);
        case 4: return u64(s.max_threads);
        // includedFormats replaces the whole list, and an empty array is accepted as an empty
        // list.
        case 5: {
            auto r = json_to_strings(v);
            if (!r) return std::move(r).take_error();
            s.included_formats = std::move(*r);
            return {};
        }
        case 6: return f64(s.max_duration_seconds);
        case 7: return u64(s.token_cap);
        case 8: return u64(s.peaks_per_frame);
        case 9: return f32(s.peak_min_magnitude);
        default: return f32(s.silence_threshold);
    }
}

// A key not in the table gives nullopt, and the object reader then skips it.
std::optional<size_t> settings_key_index(std::string_view key) {
    for (size_t i = 0; i < kSettingsKeys.size(); ++i) {
        if (kSettingsKeys[i] == key) return i;
    }
    return std::nullopt;
}

}  // namespace

// Starts from a default ScanSettings, but both forms must supply all eleven values to succeed, so
// no default survives a successful read.
Result<ScanSettings> read_scan_settings(const Json& v) {
    ScanSettings s;
    if (v.is_object()) {
        // Values are checked in the object's own order; then the first missing key in
        // declared order is named.
        std::array<bool, 11> seen{};
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto i = settings_key_index(it.key());
            if (!i) continue;
            if (auto st = take_setting(s, *i, it.value()); !st) return std::move(st).take_error();
            seen[*i] = true;
        }
        // With all present values valid, an object lacking only tokenCap and silenceThreshold is
        // refused with "missing field `tokenCap`", the first missing in declared order.
        for (size_t i = 0; i < seen.size(); ++i) {
            if (!seen[i]) return make_error("missing field `" + std::string(kSettingsKeys[i]) + "`");
        }
        return s;
    }
    if (v.is_array()) {
        for (size_t i = 0; i < kSettingsKeys.size(); ++i) {
            // An array of ten reads all ten values first and then fails with "invalid length 10,
            // expected struct ScanSettings with 11 elements"; a bad value earlier in it fails
            // before that.
            if (i >= v.size()) {
                return make_error("invalid length " + std::to_string(i) +
                                  ", expected struct ScanSettings with 11 elements");
            }
            if (auto st = take_setting(s, i, v[i]); !st) return std::move(st).take_error();
        }
        // An array of twelve fails only after all eleven values were stored, with "invalid length
        // 12, expected fewer elements in array".
        if (v.size() > kSettingsKeys.size()) {
            return make_error("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
        }
        return s;
    }
    // Any other JSON type, such as a string or a number, is refused as "invalid type: ...,
    // expected struct ScanSettings".
    return make_error(invalid_type(v, "struct ScanSettings"));
}

// Writes the fields in kSettingsKeys order under the same names, so read_scan_settings can read
// the output back.
void write_json(JsonWriter& w, const ScanSettings& s) {
    w.begin_object()
        .field("similarityThreshold", s.similarity_threshold)
        .field("minMatchingTokens", s.min_matching_tokens)
        .field("maxDurationDifferencePct", s.max_duration_difference_pct)
        .field("minDurationSeconds", s.min_duration_seconds)
        .field("maxThreads", s.max_threads);
    w.key("includedFormats").begin_array();
    for (const auto& f : s.included_formats) w.value(f);
    w.end_array()
        .field("maxDurationSeconds", s.max_duration_seconds)
        .field("tokenCap", s.token_cap)
        .field("peaksPerFrame", s.peaks_per_frame)
        .field("peakMinMagnitude", s.peak_min_magnitude)
        .field("silenceThreshold", s.silence_threshold)
        .end_object();
}

// The tags are flattened into the file's own object rather than nested under a key of their own.
void write_json(JsonWriter& w, const DuplicateFileInfo& f) {
    w.begin_object()
        .field("filePath", f.file_path)
        .field("fileName", f.file_name)
        .field("fileSize", f.file_size)
        .field("duration", f.duration)
        .field("format", f.format)
        .field("bitrate", f.bitrate)
        .field("title", f.tags.title)
        .field("artist", f.tags.artist)
        .field("album", f.tags.album)
        .field("year", f.tags.year)
        .field("trackNumber", f.tags.track_number)
        .field("genre", f.tags.genre)
        .field("albumArtist", f.tags.album_artist)
        .field("hasArtwork", f.has_artwork)
        .field("similarityToPivot", f.similarity_to_pivot)
        .field("isSelectedForDeletion", f.is_selected_for_deletion)
        .field("lastModified", f.last_modified)
        .field("rmsLoudness", f.rms_loudness)
        .field("waveformPeaks", f.waveform_peaks)
        .end_object();
}

void write_json(JsonWriter& w, const DuplicateGroup& g) {
    w.begin_object().key("files").begin_array();
    for (const auto& f : g.files) write_json(w, f);
    w.end_array().end_object();
}

void write_json(JsonWriter& w, const ScannedFileInfo& f) {
    w.begin_object()
        .field("filePath", f.file_path)
        .field("format", f.format)
        .field("fileSize", f.file_size)
        .field("bitrate", f.bitrate)
        .field("duration", f.duration)
        .field("lastModified", f.last_modified)
        .field("status", f.status)
        .end_object();
}

void write_json(JsonWriter& w, const ExactDuplicateGroup& g) {
    w.begin_object().field("hash", g.hash).key("files").begin_array();
    for (const auto& f : g.files) write_json(w, f);
    w.end_array().end_object();
}

// Writes the three lists in a fixed order and then executionVelocity; an empty list appears as an
// empty array.
void write_json(JsonWriter& w, const ScanResult& r) {
    w.begin_object().key("duplicateGroups").begin_array();
    for (const auto& g : r.duplicate_groups) write_json(w, g);
    w.end_array().key("exactDuplicateGroups").begin_array();
    for (const auto& g : r.exact_duplicate_groups) write_json(w, g);
    w.end_array().key("scannedFiles").begin_array();
    for (const auto& f : r.scanned_files) write_json(w, f);
    w.end_array().field("executionVelocity", r.execution_velocity).end_object();
}

std::string scan_result_json(const ScanResult& r) {
    std::string out;
    JsonWriter w(out);
    write_json(w, r);
    return out;
}

// The return after the switch covers a value outside the enumerators, which no case matches; such
// a value is named Cancelled.
const char* scan_phase_name(ScanPhase p) {
    switch (p) {
        case ScanPhase::ScanningDirectories: return "ScanningDirectories";
        case ScanPhase::Fingerprinting: return "Fingerprinting";
        case ScanPhase::Comparing: return "Comparing";
        case ScanPhase::Completed: return "Completed";
        case ScanPhase::Cancelled: return "Cancelled";
    }
    return "Cancelled";
}

std::string scan_progress_json(const ScanProgress& p) {
    std::string out;
    JsonWriter(out)
        .begin_object()
        .field("phase", scan_phase_name(p.phase))
        .field("totalFiles", p.total_files)
        .field("filesProcessed", p.files_processed)
        .field("currentFile", p.current_file)
        .field("groupsFound", p.groups_found)
        .end_object();
    return out;
}

// No status gives the bare text null; elapsed is written as its raw count(), as a signed 64-bit
// integer.
std::string scan_status_json(const std::optional<ScanStatus>& s) {
    if (!s) return "null";
    std::string out;
    JsonWriter w(out);
    w.begin_object()
        .field("paused", s->paused)
        .field("quickScan", s->quick_scan)
        .field("deepScan", s->deep_scan)
        .field("elapsedMs", static_cast<int64_t>(s->elapsed.count()))
        .key("progress");
    // The progress text built by scan_progress_json is spliced in with raw, not written again as a
    // string; a status without progress writes null.
    if (s->progress) w.raw(scan_progress_json(*s->progress));
    else w.null();
    w.end_object();
    return out;
}

// The keys are written exactly as given here, size_kb included.
std::string ledger_tick_json(const LedgerTick& t) {
    std::string out;
    JsonWriter(out)
        .begin_object()
        .field("filename", t.filename)
        .field("ext", t.ext)
        .field("ms", t.ms)
        .field("size_kb", t.size_kb)
        .end_object();
    return out;
}

// Writes the disks key and its array into an object the caller has already begun; it neither opens
// nor closes that object.
void serialize_disks(JsonWriter& w, const std::vector<DiskInfo>& disks) {
    w.key("disks").begin_array();
    for (const auto& d : disks) {
        w.begin_object().field("name", d.name).field("mountPoint", d.mount_point).field("kind", d.kind).end_object();
    }
    w.end_array();
}

// The disk list goes last, after the ten numeric fields, inside the same object.
std::string telemetry_tick_json(const TelemetryTick& t) {
    std::string out;
    JsonWriter w(out);
    w.begin_object()
        .field("cpuUsage", t.cpu_usage)
        .field("processCpu", t.process_cpu)
        .field("ramUsedMb", t.ram_used_mb)
        .field("ramTotalMb", t.ram_total_mb)
        .field("systemRamUsedMb", t.system_ram_used_mb)
        .field("processThreads", t.process_threads)
        .field("diskReadMbs", t.disk_read_mbs)
        .field("diskWriteMbs", t.disk_write_mbs)
        .field("netRecvKbs", t.net_recv_kbs)
        .field("netSentKbs", t.net_sent_kbs);
    serialize_disks(w, t.disks);
    w.end_object();
    return out;
}

}  // namespace kl
