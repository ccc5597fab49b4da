// Every duplicate-group member gets its tags, duration, bit rate, loudness and waveform
// text, from the fingerprint cache when a row matches and from the tag reader and a decode
// otherwise; every "Exact Duplicate" record gets its duration and bit rate. Runs on the
// driver's thread, one file after another.
#include "scan/member_details.h"

#include <chrono>

#include "analysis/preprocess.h"
#include "base/file_names.h"
#include "media/properties.h"
#include "scan/file_facts.h"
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

void fill_member(DbManager& db, DuplicateFileInfo& m) {
    auto stamp = file_stamp(m.file_path);
    const uint64_t size = stamp ? stamp->size : 0;
    const int64_t modified = stamp ? stamp->modified_ms : now_ms();

    if (auto row = matching_row(db, m.file_path, size, modified)) {
        if (row->waveform_peaks.empty()) {
            if (auto audio = load_preprocessed_audio(m.file_path)) {
                row->waveform_peaks = std::move(audio->waveform_peaks);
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
    auto audio = load_preprocessed_audio(m.file_path);
    if (!audio) return;
    m.waveform_peaks = std::move(audio->waveform_peaks);
    m.rms_loudness = audio->rms;
    // A container that does not state its length: the decoded length (before the silence
    // trim) stands in, here and in the row, rather than a zero-length file.
    if (!usable_duration(m.duration)) {
        m.duration = audio->decoded_secs;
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
    row.rms_loudness = audio->rms;
    row.waveform_peaks = m.waveform_peaks;
    (void)store_cached_file(db, row);
}

}  // namespace

void fill_member_details(DbManager& db, std::vector<DuplicateGroup>& groups) {
    for (auto& g : groups) {
        for (auto& m : g.files) fill_member(db, m);
    }
}

void fill_exact_durations(DbManager& db, std::vector<ScannedFileInfo>& files) {
    for (auto& f : files) {
        if (f.status != kStatusExactDuplicate || f.duration != 0.0) continue;
        auto stamp = file_stamp(f.file_path);
        if (stamp) {
            if (auto row = matching_row(db, f.file_path, stamp->size, stamp->modified_ms)) {
                f.duration = row->duration;
                f.bitrate = row->bitrate;
                continue;
            }
        }
        if (auto props = read_audio_properties(f.file_path)) {
            f.duration = props->duration_secs;
            f.bitrate = props->bitrate_kbps;
        }
    }
}

}  // namespace kl
