// Tags read with the tag library: every format's own tags in their order of precedence,
// and a Monkey's Audio file's own APE tag.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace kl {

namespace fs = std::filesystem;

struct ApeTagFields {
    std::string title, artist, album, year, track;
};

// The seven tag texts being filled; a field keeps the first non-empty value reaching it.
struct TagTargets {
    std::string title, artist, album, year, track_number, genre, album_artist;
};
// One tag as the tag reader gives it: its key and its values in order.
struct MetadataTag {
    std::string key;
    std::vector<std::string> values;
};
void fill_tags_from_metadata(const std::vector<MetadataTag>& tags, TagTargets& t);

// The tags of the file (container's own tags first, a tag in front of it only filling what
// is left) and whether it carries a picture. Never fails: unreadable tags are empty.
struct FileTags {
    TagTargets fields;
    bool has_artwork = false;
};
FileTags read_file_tags(const fs::path& path);

Result<ApeTagFields> read_ape_tags(const fs::path& path);

}  // namespace kl
