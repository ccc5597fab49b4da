// Tags read with the tag library: every format's own tags in their order of precedence,
// and a Monkey's Audio file's own APE tag.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "base/tags.h"

namespace kl {

namespace fs = std::filesystem;

// The tags of the file (container's own tags first, a tag in front of it only filling what
// is left) and whether it carries a picture. Never fails: unreadable tags are empty.
struct FileTags {
    Tags tags;
    bool has_artwork = false;
};
FileTags read_file_tags(const fs::path& path);

// A Monkey's Audio file's own APE tag: title, artist, album, year and track (genre and
// album artist stay empty). A file without a tag gives empty texts; one that cannot be
// opened an error.
Result<Tags> read_ape_tags(const fs::path& path);

// The tags of any file the application reads: a Monkey's Audio file's own APE tag (which
// can fail as read_ape_tags does), the tag library's reading for the rest.
Result<FileTags> read_tags(const fs::path& path);

// The title from the file name and "Unknown" artist, album and year, for each one empty.
void apply_tag_defaults(const fs::path& path, Tags& tags);

// Keeps the tag library's own messages off standard error; called before any use of it.
void quiet_tag_library();

}  // namespace kl
