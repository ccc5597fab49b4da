// What a file says about itself without being decoded: format name, tags with their
// defaults, duration and bit rate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "media/tags.h"

namespace kl {

struct AudioProperties {
    std::string format;  // "APE", the extension upper-cased, or "UNKNOWN"
    Tags tags;           // with their defaults
    double duration_secs = 0.0;
    uint32_t bitrate_kbps = 0;
    bool has_artwork = false;
};

uint32_t compute_bitrate_kbps(uint64_t file_size, double duration_secs);
// "APE" for Monkey's Audio paths, else the extension upper-cased, or "UNKNOWN".
std::string format_name(const fs::path& path);

Result<double> probe_duration_secs(const fs::path& path);
Result<AudioProperties> read_audio_properties(const fs::path& path);

// The size of the file, or 0 when it cannot be read.
uint64_t file_size_or_zero(const fs::path& path);

}  // namespace kl
