/*
 * Gathers an audio file's properties from its path: a format name from the path alone, the
 * duration from a stream probe, tags with defaults applied, and a bit rate from the on-disk size
 * and that duration. read_audio_properties probes before reading tags. A failure in either step
 * returns that error with no partial result.
 */
#include "media/properties.h"

#include <sys/stat.h>

#include "base/file_names.h"
#include "base/utf8.h"
#include "media/ape_decoder.h"
#include "media/audio_source.h"

namespace kl {

uint64_t file_size_or_zero(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint32_t compute_bitrate_kbps(uint64_t file_size, double duration_secs) {
    // Zero, negative and NaN durations all give 0, since each fails the > test.
    if (!(duration_secs > 0.0)) return 0;
    // Whole-file bits over milliseconds gives kilobits per second: 4,000,000 bytes over 200 s is
    // 32,000,000 / 200,000 = 160.
    double v = static_cast<double>(file_size) * 8.0 / (duration_secs * 1000.0);
    if (!(v > 0.0)) return 0;
    // Saturates at the largest uint32_t instead of overflowing the cast.
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

std::string format_name(const fs::path& path) {
    if (is_ape_path(path)) return "APE";
    auto ext = path_extension(path);
    return ext ? utf8_upper_text(*ext) : "UNKNOWN";
}

Result<double> probe_duration_secs(const fs::path& path) {
    auto info = probe_stream(path);
    if (!info) return std::move(info).take_error();
    return info->duration_secs;
}

Result<AudioProperties> read_audio_properties(const fs::path& path) {
    AudioProperties p;
    p.format = format_name(path);
    auto info = probe_stream(path);
    if (!info) return std::move(info).take_error();
    auto tags = read_tags(path);
    if (!tags) return std::move(tags).take_error();
    p.tags = std::move(tags->tags);
    p.has_artwork = tags->has_artwork;
    apply_tag_defaults(path, p.tags);
    p.duration_secs = info->duration_secs;
    // A file whose size cannot be read gives a bit rate of 0.
    p.bitrate_kbps = compute_bitrate_kbps(file_size_or_zero(path), p.duration_secs);
    return p;
}

}  // namespace kl
