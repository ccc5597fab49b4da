// The seven tag texts of an audio file: one record carried whole by the properties, the
// cache row and the group member, so that copies and comparisons take all seven at once.
#pragma once

#include <string>

namespace kl {

struct Tags {
    std::string title;
    std::string artist;
    std::string album;
    std::string year;
    std::string track_number;
    std::string genre;
    std::string album_artist;

    bool operator==(const Tags&) const = default;
};

}  // namespace kl
