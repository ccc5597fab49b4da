/*
 * Reads a file's tags through the tag library into Tags. A concrete file class is chosen by the
 * lower-cased extension, and each of its tags' property maps goes through fill_tags_from_metadata,
 * where a field is set only while still empty, so tags read earlier take precedence. Monkey's
 * Audio paths go instead through read_ape_tags, which takes a fixed set of text items from the APE
 * tag. Each reader first calls quiet_tag_library. apply_tag_defaults fills whatever stays empty
 * afterwards.
 */
#include "media/tags.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <apefile.h>
#include <apeitem.h>
#include <apetag.h>
#include <asffile.h>
#include <fileref.h>
#include <flacfile.h>
#include <id3v1tag.h>
#include <id3v2tag.h>
#include <infotag.h>
#include <mp4file.h>
#include <mpegfile.h>
#include <oggflacfile.h>
#include <opusfile.h>
#include <tdebuglistener.h>
#include <tpropertymap.h>
#include <vorbisfile.h>
#include <wavfile.h>
#include <xiphcomment.h>

#include "base/file_names.h"
#include "base/utf8.h"
#include "media/ape_decoder.h"
#include "media/detail/tags.h"

namespace kl {

namespace {

// The tag library reports oddities of files on standard error; the files' problems reach
// the caller as values (empty tags) instead.
class SilentTagLog : public TagLib::DebugListener {
public:
    void printMessage(const TagLib::String&) override {}
};

// Maps a lower-cased key to the Tags field it fills, or nullptr when no field takes it. Several
// keys share one field ("tit2" and "title" both give title), so whichever key is met first with a
// value sets it.
std::string* field_for_key(const std::string& lower, Tags& t) {
    static const struct {
        const char* key;
        std::string Tags::*field;
    } table[] = {
        // the tag reader's unified names
        {"title", &Tags::title},
        {"artist", &Tags::artist},
        {"album", &Tags::album},
        {"albumartist", &Tags::album_artist},
        {"date", &Tags::year},
        {"genre", &Tags::genre},
        {"tracknumber", &Tags::track_number},
        // raw frame and comment names
        {"tit2", &Tags::title},
        {"tpe1", &Tags::artist},
        {"author", &Tags::artist},
        {"talb", &Tags::album},
        {"year", &Tags::year},
        {"tyer", &Tags::year},
        {"tdrc", &Tags::year},
        {"trck", &Tags::track_number},
        {"track", &Tags::track_number},
        {"tcon", &Tags::genre},
        {"tpe2", &Tags::album_artist},
    };
    for (const auto& e : table)
        if (lower == e.key) return &(t.*e.field);
    return nullptr;
}

// Keeps every key and every value in the map's order, each converted to UTF-8.
std::vector<detail::MetadataTag> to_tags(const TagLib::PropertyMap& map) {
    std::vector<detail::MetadataTag> out;
    for (const auto& [key, values] : map) {
        detail::MetadataTag tag;
        tag.key = key.to8Bit(true);
        for (const auto& v : values) tag.values.push_back(v.to8Bit(true));
        out.push_back(std::move(tag));
    }
    return out;
}

// Called with the concrete tag type: the base class's properties() knows only the basic fields.
template <class T>
void fill_from(T* tag, Tags& t) {
    // A null pointer, meaning the file has no tag of that kind, is skipped.
    if (tag) detail::fill_tags_from_metadata(to_tags(tag->properties()), t);
}

bool id3v2_has_picture(TagLib::ID3v2::Tag* tag) {
    // True only when the ID3v2 tag holds at least one APIC (attached picture) frame.
    return tag && !tag->frameListMap()["APIC"].isEmpty();
}

}  // namespace

void quiet_tag_library() {
    static std::once_flag once;
    // call_once installs the listener once, even when reads start on several threads at the same
    // time.
    std::call_once(once, [] {
        // Never freed, so the library never holds a dangling listener at process exit.
        static auto* listener = new SilentTagLog;  // lives as long as the process
        TagLib::setDebugListener(listener);
    });
}

namespace detail {

// Takes each tag's first value that is non-empty after trimming: values {"  ", " Abba "} give
// "Abba". With ID3v2 TIT2 "A" read before an ID3v1 title "B", title stays "A".
void fill_tags_from_metadata(const std::vector<MetadataTag>& tags, Tags& t) {
    for (const auto& tag : tags) {
        std::string value;
        for (const auto& v : tag.values) {
            value = trim_white_space(v);
            if (!value.empty()) break;
        }
        if (value.empty()) continue;
        std::string* field = field_for_key(utf8_lower_text(tag.key), t);
        if (field && field->empty()) *field = std::move(value);
    }
}

}  // namespace detail

FileTags read_file_tags(const fs::path& path) {
    quiet_tag_library();
    FileTags out;
    Tags& t = out.tags;
    // Because of the lower-casing, "Song.MP3" takes the MPEG branch. A path with no extension
    // gives "" and falls through to FileRef.
    const std::string ext = utf8_lower_text(path_extension(path).value_or(""));
    const char* name = path.c_str();
    // Each file type: its container's own tags first, then a tag in front of or behind it.
    if (ext == "mp3" || ext == "aac") {
        // The false argument skips reading audio properties; only the tags are needed.
        TagLib::MPEG::File f(name, false);
        if (f.isValid()) {
            fill_from(f.ID3v2Tag(), t);
            fill_from(f.ID3v1Tag(), t);
            out.has_artwork = id3v2_has_picture(f.ID3v2Tag());
        }
    } else if (ext == "flac") {
        TagLib::FLAC::File f(name, false);
        if (f.isValid()) {
            fill_from(f.xiphComment(), t);
            fill_from(f.ID3v2Tag(), t);
            fill_from(f.ID3v1Tag(), t);
            out.has_artwork = !f.pictureList().isEmpty() || id3v2_has_picture(f.ID3v2Tag());
        }
    } else if (ext == "wav") {
        TagLib::RIFF::WAV::File f(name, false);
        if (f.isValid()) {
            fill_from(f.ID3v2Tag(), t);
            fill_from(f.InfoTag(), t);
            out.has_artwork = id3v2_has_picture(f.ID3v2Tag());
        }
    } else if (ext == "m4a" || ext == "mp4") {
        TagLib::MP4::File f(name, false);
        if (f.isValid() && f.tag()) {
            fill_from(f.tag(), t);
            out.has_artwork = f.tag()->contains("covr") && !f.tag()->item("covr").toCoverArtList().isEmpty();
        }
    } else if (ext == "ogg" || ext == "oga" || ext == "opus") {
        // These extensions may hold Vorbis, Opus or FLAC streams, so each class is tried in turn
        // until one opens as valid with a tag.
        TagLib::Ogg::Vorbis::File vorbis(name, false);
        if (vorbis.isValid() && vorbis.tag()) {
            fill_from(vorbis.tag(), t);
            out.has_artwork = !vorbis.tag()->pictureList().isEmpty();
        } else {
            TagLib::Ogg::Opus::File opus(name, false);
            if (opus.isValid() && opus.tag()) {
                fill_from(opus.tag(), t);
                out.has_artwork = !opus.tag()->pictureList().isEmpty();
            } else {
                TagLib::Ogg::FLAC::File oflac(name, false);
                if (oflac.isValid() && oflac.tag()) {
                    fill_from(oflac.tag(), t);
                    out.has_artwork = !oflac.tag()->pictureList().isEmpty();
                }
            }
        }
    } else if (ext == "wma" || ext == "asf") {
        TagLib::ASF::File f(name, false);
        if (f.isValid() && f.tag()) {
            fill_from(f.tag(), t);
            out.has_artwork = f.tag()->attributeListMap().contains("WM/Picture") &&
                              !f.tag()->attribute("WM/Picture").isEmpty();
        }
    } else {
        // FileRef picks the file type itself. Only its properties are read, so has_artwork stays
        // false here.
        TagLib::FileRef f(name, false);
        if (!f.isNull() && f.file()) detail::fill_tags_from_metadata(to_tags(f.file()->properties()), t);
    }
    return out;
}

Result<Tags> read_ape_tags(const fs::path& path) {
    quiet_tag_library();
    // Opening here only tests that the file can be read, so that failure becomes an error; the
    // descriptor is closed at once. O_NONBLOCK keeps the open from blocking on a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno_error(errno, "Failed to open APE file for tag reading: ");
    ::close(fd);
    Tags out;
    TagLib::APE::File f(path.c_str(), false);
    // An invalid file, or one with no APE tag, gives all-empty Tags rather than an error.
    if (!f.isValid() || !f.APETag()) return out;  // no tag: all empty, no error
    const auto& items = f.APETag()->itemListMap();
    auto text = [&](const char* key) -> std::string {
        // keys are kept upper-cased, so this lookup ignores ASCII case
        auto it = items.find(TagLib::String(key).upper());
        // Binary and other non-text items give an empty string.
        if (it == items.end() || it->second.type() != TagLib::APE::Item::Text) return {};
        std::string v = it->second.toString().to8Bit(true);
        // Text that is not valid UTF-8 is dropped rather than stored.
        if (!is_valid_utf8(v)) return {};
        return trim_white_space(v);
    };
    out.title = text("Title");
    out.artist = text("Artist");
    out.album = text("Album");
    out.year = text("Year");
    out.track_number = text("Track");
    return out;
}

Result<FileTags> read_tags(const fs::path& path) {
    // For other paths this cannot fail.
    if (!is_ape_path(path)) return read_file_tags(path);
    auto ape = read_ape_tags(path);
    if (!ape) return std::move(ape).take_error();
    // has_artwork is false because APE pictures are not looked for.
    return FileTags{std::move(*ape), false};
}

void apply_tag_defaults(const fs::path& path, Tags& tags) {
    // Only empty fields are replaced; genre, track number and album artist are left as they are.
    if (tags.title.empty()) tags.title = file_stem_title(path);
    if (tags.artist.empty()) tags.artist = "Unknown";
    if (tags.album.empty()) tags.album = "Unknown";
    if (tags.year.empty()) tags.year = "Unknown";
}

}  // namespace kl
