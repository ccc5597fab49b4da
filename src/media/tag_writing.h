// Tags as the tag transfer sees them: the items and pictures of a file's transfer tag, and
// completing a file's primary tag with the ones it lacks. The primary tag of a file type
// is ID3v2 for MPEG audio, AAC, WAV and AIFF; APE for Monkey's Audio, Musepack and
// WavPack; Vorbis comments for FLAC and the Ogg formats; the item list for MP4.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace kl {

namespace fs = std::filesystem;

// One item under the tag library's key for it: a standard key ("ARTIST", "DATE") or the
// free text of a custom one, with its values in order.
struct TagItem {
    std::string key;
    std::vector<std::string> values;
};

struct TagPicture {
    std::string mime_type;
    int picture_type = 3;  // the ID3v2 picture types: 3 is the front cover
    std::string description;
    std::string data;
};

struct TagContent {
    std::vector<TagItem> items;
    std::vector<TagPicture> pictures;
};

// The tag of `path` that its tags are carried from: its primary tag, else its first tag
// holding anything; nothing when it carries none. Items the library has no text form for
// (private frames, binary items other than pictures) are not part of it.
// Error: why the file cannot be read as a file with tags.
Result<std::optional<TagContent>> read_transfer_tag(const fs::path& path);

// Whether `path` can be read as a file with tags, its type told by the extension of
// `named_as` when given (a copy whose own name has none), else of its own name. Error: why not.
Status check_tag_file(const fs::path& path, const fs::path& named_as = {});

struct TagAdditions {
    size_t items = 0;
    size_t pictures = 0;
};

// Adds to the primary tag of `file` (created when it has none) each item of `from` whose
// key it does not hold yet and can hold, and every picture of `from` when it holds none;
// then writes every tag of the file back, the others unchanged, ID3v2 as version 2.4.
// `file`'s type is found from its name (or `named_as`'s, as above) and content. Error: why
// it could not be written.
Result<TagAdditions> complete_tags(const fs::path& file, const TagContent& from, const fs::path& named_as = {});

}  // namespace kl
