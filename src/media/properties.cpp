#include "media/properties.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_names.h"
#include "base/utf8.h"
#include "media/ape_decoder.h"
#include "media/container.h"

namespace kl {

uint64_t file_size_or_zero(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint32_t compute_bitrate_kbps(uint64_t file_size, double duration_secs) {
    if (!(duration_secs > 0.0)) return 0;
    double v = static_cast<double>(file_size) * 8.0 / (duration_secs * 1000.0);
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

std::string format_name(const fs::path& path) {
    if (is_ape_path(path)) return "APE";
    auto ext = path_extension(path);
    return ext ? utf8_upper_text(*ext) : "UNKNOWN";
}

Result<double> probe_duration_secs(const fs::path& path) {
    if (is_ape_path(path)) {
        auto dec = open_ape_decoder(path);
        if (!dec) return std::move(dec).take_error();
        return static_cast<double>((*dec)->info().duration_ms) / 1000.0;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno_error(errno, "Failed to open file: ");
    ::close(fd);
    auto media = probe_media_file(path);
    if (!media) return std::move(media).take_error();
    auto track = select_audio_track(**media);
    if (!track) return std::move(track).take_error();
    if (track->sample_rate == 0) return make_error("Unknown sample rate");
    if (!track->frames) return 0.0;
    return static_cast<double>(*track->frames) / static_cast<double>(track->sample_rate);
}

Result<AudioProperties> read_audio_properties(const fs::path& path) {
    AudioProperties p;
    p.format = format_name(path);
    if (is_ape_path(path)) {
        auto dec = open_ape_decoder(path);
        if (!dec) return std::move(dec).take_error();
        auto tags = read_ape_tags(path);
        if (!tags) return std::move(tags).take_error();
        p.tags = std::move(*tags);
        apply_tag_defaults(path, p.tags);
        p.duration_secs = static_cast<double>((*dec)->info().duration_ms) / 1000.0;
        p.bitrate_kbps = compute_bitrate_kbps(file_size_or_zero(path), p.duration_secs);
        return p;
    }
    auto media = probe_media_file(path);
    if (!media) return std::move(media).take_error();
    FileTags tags = read_file_tags(path);
    p.tags = std::move(tags.tags);
    p.has_artwork = tags.has_artwork;
    apply_tag_defaults(path, p.tags);
    auto track = select_audio_track(**media);
    if (!track) return std::move(track).take_error();
    if (track->sample_rate == 0) return make_error("Unknown sample rate");
    p.duration_secs = track->frames ? static_cast<double>(*track->frames) / static_cast<double>(track->sample_rate) : 0.0;
    p.bitrate_kbps = compute_bitrate_kbps(file_size_or_zero(path), p.duration_secs);
    return p;
}

}  // namespace kl
