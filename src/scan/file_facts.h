// Facts of one file that the scan's stages share: its size and modification time, the
// rule for a usable duration, and properties taken into a record.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "media/properties.h"

namespace kl {

// Size and modification time (ms since 1970, 0 before 1970) of a path, links followed.
struct FileStamp {
    uint64_t size = 0;
    int64_t modified_ms = 0;
};
std::optional<FileStamp> file_stamp(const std::string& path);

// A duration that a record can carry: finite and above zero. A probe or a tag that
// reports 0 means the length is not known.
inline bool usable_duration(double d) { return d > 0.0 && d < std::numeric_limits<double>::infinity(); }

// Copies duration, bit rate, the seven tags and the artwork flag from the properties into
// a cache row or a group member.
template <class Record>
void copy_properties(const AudioProperties& props, Record& rec) {
    rec.duration = props.duration_secs;
    rec.bitrate = props.bitrate_kbps;
    rec.tags = props.tags;
    rec.has_artwork = props.has_artwork;
}

}  // namespace kl
