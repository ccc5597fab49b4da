// Tags, duration and bit rate read without decoding, and the whole-file 8000 Hz decode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <glib.h>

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

#include "dsp/decoder.h"
#include "lib/utf8.h"

namespace kl {

namespace {

// The tag library reports oddities of files on standard error; the files' problems reach
// the caller as values (empty tags) instead.
class SilentTagLog : public TagLib::DebugListener {
public:
    // Every message is dropped, so no file, however malformed, makes the tag library write to
    // standard error.
    void printMessage(const TagLib::String&) override {}
};

// Every tag reader here calls this first; std::call_once makes the listener get installed exactly
// once, even when the first calls come from several threads at the same moment.
void quiet_tag_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        static auto* listener = new SilentTagLog;  // lives as long as the process
        TagLib::setDebugListener(listener);
    });
}

// Decodes one UTF-8 code point at s[i]; returns its length (1 for a stray byte).
size_t utf8_at(std::string_view s, size_t i, char32_t& cp) {
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4.
    // A continuation byte or a byte from 0xF8 up counts as one byte, so the walk always moves
    // forward. For example, 0xE3 >> 4 is 14, so its length is 3.
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut short by the end of the string is read as one stray byte, so no read ever
    // goes past s.size().
    if (i + len > s.size()) len = 1;
    if (len == 1) {
        cp = c;
        return 1;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
    // For example, "\xC2\xA0" gives (0x02 << 6) | 0x20 = 0xA0.
    cp = c & (0x7F >> len);
    // Each following byte adds its low six bits. Whether it really is a continuation byte is not
    // checked.
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// The code points of the Unicode White_Space property. Besides ASCII space and tab, this covers
// the C0 line breaks and NEL, no-break space, ogham space, the 0x2000–0x200A spaces, the line and
// paragraph separators, narrow no-break space, medium mathematical space and ideographic space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// White space (the Unicode White_Space set) removed from both ends.
std::string trim_white_space(std::string_view s) {
    // First, whole code points are skipped from the front while they are white space.
    size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        size_t len = utf8_at(s, begin, cp);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    // `end` follows the byte just after the last code point that is not white space. A string that
    // is all white space therefore gives an empty result. For example, "  ab \t" gives begin 2 and
    // end 4, so the result is "ab".
    size_t end = begin;
    for (size_t i = begin; i < s.size();) {
        char32_t cp;
        size_t len = utf8_at(s, i, cp);
        i += len;
        if (!is_white_space(cp)) end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

namespace {

// A linear scan of a fixed table of lower-case keys. Several keys lead to the same field: "date",
// "year", "tyer" and "tdrc" all fill year. An unknown key gives nullptr, and the caller then
// ignores the tag.
std::string* field_for_key(const std::string& lower, TagTargets& t) {
    static const struct {
        const char* key;
        std::string TagTargets::*field;
    } table[] = {
        // the tag reader's unified names
        {"title", &TagTargets::title},
        {"artist", &TagTargets::artist},
        {"album", &TagTargets::album},
        {"albumartist", &TagTargets::album_artist},
        {"date", &TagTargets::year},
        {"genre", &TagTargets::genre},
        {"tracknumber", &TagTargets::track_number},
        // raw frame and comment names
        {"tit2", &TagTargets::title},
        {"tpe1", &TagTargets::artist},
        {"author", &TagTargets::artist},
        {"talb", &TagTargets::album},
        {"year", &TagTargets::year},
        {"tyer", &TagTargets::year},
        {"tdrc", &TagTargets::year},
        {"trck", &TagTargets::track_number},
        {"track", &TagTargets::track_number},
        {"tcon", &TagTargets::genre},
        {"tpe2", &TagTargets::album_artist},
    };
    // The match is exact, so the caller must pass the key already lower-cased.
    for (const auto& e : table)
        if (lower == e.key) return &(t.*e.field);
    return nullptr;
}

// Each property key and each of its values is converted to UTF-8. The map's order is kept, and so
// is every value, empty ones included; emptiness is dealt with later in fill_tags_from_metadata.
std::vector<MetadataTag> to_tags(const TagLib::PropertyMap& map) {
    std::vector<MetadataTag> out;
    for (const auto& [key, values] : map) {
        MetadataTag tag;
        tag.key = key.to8Bit(true);
        for (const auto& v : values) tag.values.push_back(v.to8Bit(true));
        out.push_back(std::move(tag));
    }
    return out;
}

// Called with the concrete tag type: the base class's properties() knows only the basic fields.
template <class T>
void fill_from(T* tag, TagTargets& t) {
    // A null pointer, meaning the file has no tag of that kind, leaves the targets untouched.
    if (tag) fill_tags_from_metadata(to_tags(tag->properties()), t);
}

bool id3v2_has_picture(TagLib::ID3v2::Tag* tag) {
    // True only when the ID3v2 tag holds at least one APIC (attached picture) frame.
    return tag && !tag->frameListMap()["APIC"].isEmpty();
}

// stat follows links. On failure the size is 0, which makes compute_bitrate_kbps return 0.
uint64_t file_size_or_zero(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Only empty fields are replaced. The title falls back to the file's stem and the other three to
// "Unknown". Track, genre and album artist stay empty.
void apply_tag_defaults(const fs::path& path, std::string& title, std::string& artist, std::string& album,
                        std::string& year) {
    if (title.empty()) title = file_stem_title(path);
    if (artist.empty()) artist = "Unknown";
    if (album.empty()) album = "Unknown";
    if (year.empty()) year = "Unknown";
}

// A Monkey's Audio file's own tags, with the defaults, into any record with these fields.
void take_ape_tags(const fs::path& path, const ApeTagFields& tags, std::string& title, std::string& artist,
                   std::string& album, std::string& year, std::string& track) {
    title = tags.title;
    artist = tags.artist;
    album = tags.album;
    year = tags.year;
    track = tags.track;
    apply_tag_defaults(path, title, artist, album, year);
}

}  // namespace

// For each tag, the first value that is non-empty after trimming is used. A field that is already
// set is never overwritten, so the earliest tag in `tags` wins. With read_file_tags calling in
// priority order, a container's own tags therefore beat the tags read after them.
void fill_tags_from_metadata(const std::vector<MetadataTag>& tags, TagTargets& t) {
    for (const auto& tag : tags) {
        std::string value;
        for (const auto& v : tag.values) {
            value = trim_white_space(v);
            if (!value.empty()) break;
        }
        if (value.empty()) continue;
        // The key is lower-cased here, so "TITLE", "Title" and "title" all reach the same field.
        std::string* field = field_for_key(utf8_lower_text(tag.key), t);
        if (field && field->empty()) *field = std::move(value);
    }
}

FileTags read_file_tags(const fs::path& path) {
    quiet_tag_library();
    FileTags out;
    TagTargets& t = out.fields;
    // Lower-casing makes "MP3" and "mp3" take the same branch. A path with no extension gives "",
    // which falls to the FileRef branch.
    const std::string ext = utf8_lower_text(path_extension(path).value_or(""));
    const char* name = path.c_str();
    // Each file type: its container's own tags first, then a tag in front of or behind it.
    if (ext == "mp3" || ext == "aac") {
        // The false argument skips reading audio properties, because only tags are needed.
        TagLib::MPEG::File f(name, false);
        if (f.isValid()) {
            // ID3v2 is filled before ID3v1, so ID3v1 supplies only the fields that ID3v2 left
            // empty.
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
            // Artwork counts whether it is a FLAC picture block or an ID3v2 picture frame.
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
            // The "covr" item must exist and also hold at least one cover.
            out.has_artwork = f.tag()->contains("covr") && !f.tag()->item("covr").toCoverArtList().isEmpty();
        }
    } else if (ext == "ogg" || ext == "oga" || ext == "opus") {
        // Every Ogg extension tries Vorbis, then Opus, then Ogg FLAC, and the first that is valid
        // and has a tag wins. A ".opus" file also goes through the Vorbis attempt first.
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
            // The presence check runs first, so attribute() is only asked for a name that exists.
            out.has_artwork = f.tag()->attributeListMap().contains("WM/Picture") &&
                              !f.tag()->attribute("WM/Picture").isEmpty();
        }
    } else {
        // Any other extension lets FileRef choose the file type. Only the generic property map is
        // read, so has_artwork stays false.
        TagLib::FileRef f(name, false);
        if (!f.isNull() && f.file()) fill_tags_from_metadata(to_tags(f.file()->properties()), t);
    }
    return out;
}

Result<ApeTagFields> read_ape_tags(const fs::path& path) {
    quiet_tag_library();
    // Opening the file first turns a missing or unreadable file into an errno error. O_NONBLOCK
    // keeps the open from blocking on a special file. The descriptor is closed at once, and the
    // tag library opens the file itself.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno_error(errno, "Failed to open APE file for tag reading: ");
    ::close(fd);
    ApeTagFields out;
    TagLib::APE::File f(path.c_str(), false);
    // A file the tag library cannot parse is also treated as having no tag.
    if (!f.isValid() || !f.APETag()) return out;  // no tag: all empty, no error
    const auto& items = f.APETag()->itemListMap();
    auto text = [&](const char* key) -> std::string {
        // keys are kept upper-cased, so this lookup ignores ASCII case
        auto it = items.find(TagLib::String(key).upper());
        // Items that are not text, such as binary items, give an empty field.
        if (it == items.end() || it->second.type() != TagLib::APE::Item::Text) return {};
        std::string v = it->second.toString().to8Bit(true);
        // A value that is not valid UTF-8 after conversion gives an empty field instead of bad
        // text.
        if (!is_valid_utf8(v)) return {};
        return trim_white_space(v);
    };
    out.title = text("Title");
    out.artist = text("Artist");
    out.album = text("Album");
    out.year = text("Year");
    out.track = text("Track");
    return out;
}

// The file name minus its last extension. For example, "song.live.mp3" gives "song.live", while
// ".mp3" (dot at index 0) is kept whole. An empty name, ".", ".." or a stem that is not valid
// UTF-8 gives "Unknown".
std::string file_stem_title(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return "Unknown";
    size_t dot = name.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    if (!is_valid_utf8(stem)) return "Unknown";
    return stem;
}

// Kilobits per second = bytes × 8 / (seconds × 1000). For example, 5,000,000 bytes over 250 s
// gives 40,000,000 / 250,000 = 160. The negated comparisons also send NaN to 0, and the result is
// capped at the largest uint32_t.
uint32_t compute_bitrate_kbps(uint64_t file_size, double duration_secs) {
    if (!(duration_secs > 0.0)) return 0;
    double v = static_cast<double>(file_size) * 8.0 / (duration_secs * 1000.0);
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

// The APE check comes before the extension. Other files get their extension upper-cased, and a
// path without one gives "UNKNOWN".
std::string format_name(const fs::path& path) {
    if (is_ape_path(path)) return "APE";
    auto ext = path_extension(path);
    return ext ? utf8_upper_text(*ext) : "UNKNOWN";
}

// For an APE file the length is the decoder's declared milliseconds. For other files it is frames
// / sample rate, so 441000 frames at 44100 Hz gives 10.0. An unknown frame count gives 0.0, not an
// error, but a zero sample rate is an error.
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

// The APE branch takes its tags only from the APE tag, so genre, album artist and artwork stay at
// their defaults. Other files are probed before the tags are read, so a file the prober rejects
// fails before any tag work. Tag problems only leave fields empty, and the defaults then fill
// them.
Result<AudioProperties> read_audio_properties(const fs::path& path) {
    AudioProperties p;
    p.format = format_name(path);
    if (is_ape_path(path)) {
        auto dec = open_ape_decoder(path);
        if (!dec) return std::move(dec).take_error();
        auto tags = read_ape_tags(path);
        if (!tags) return std::move(tags).take_error();
        take_ape_tags(path, *tags, p.title, p.artist, p.album, p.year, p.track_number);
        p.duration_secs = static_cast<double>((*dec)->info().duration_ms) / 1000.0;
        p.bitrate_kbps = compute_bitrate_kbps(file_size_or_zero(path), p.duration_secs);
        return p;
    }
    auto media = probe_media_file(path);
    if (!media) return std::move(media).take_error();
    FileTags tags = read_file_tags(path);
    p.title = tags.fields.title;
    p.artist = tags.fields.artist;
    p.album = tags.fields.album;
    p.year = tags.fields.year;
    p.track_number = tags.fields.track_number;
    p.genre = tags.fields.genre;
    p.album_artist = tags.fields.album_artist;
    p.has_artwork = tags.has_artwork;
    apply_tag_defaults(path, p.title, p.artist, p.album, p.year);
    auto track = select_audio_track(**media);
    if (!track) return std::move(track).take_error();
    if (track->sample_rate == 0) return make_error("Unknown sample rate");
    p.duration_secs = track->frames ? static_cast<double>(*track->frames) / static_cast<double>(track->sample_rate) : 0.0;
    p.bitrate_kbps = compute_bitrate_kbps(file_size_or_zero(path), p.duration_secs);
    return p;
}

// ======================================================================================
// Whole-file decode at 8000 Hz

std::vector<float> resample_to_8k(std::span<const float> x, uint32_t from_rate) {
    // At 8000 Hz the input is copied unchanged.
    if (from_rate == 8000) return std::vector<float>(x.begin(), x.end());
    std::vector<float> out;
    // A zero rate or an empty input gives an empty output.
    if (from_rate == 0 || x.empty()) return out;
    // The ratio is source samples per output sample. Output i sits at source position ratio × i
    // and is interpolated linearly between its two neighbours. For example, at 44100 Hz the ratio
    // is 5.5125. Output 1 has p = 5.5125, j = 5 and t = 0.5125, and 44100 input samples give
    // floor(44100 / 5.5125) = 8000 outputs.
    const double ratio = static_cast<double>(from_rate) / 8000.0;
    const double count_f = std::floor(static_cast<double>(x.size()) / ratio);
    // The count is clamped so that converting it to size_t cannot overflow.
    const size_t count = count_f >= 1.8446744073709552e19 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(count_f);
    const size_t m = x.size();
    // The reservation is capped at 8m + 1, which covers the full count for any rate of 1000 Hz or
    // more.
    out.reserve(std::min(count, m * 8 + 1));
    for (size_t i = 0; i < count; ++i) {
        const double p = ratio * static_cast<double>(i);
        const size_t j = static_cast<size_t>(std::floor(p));
        const double t = p - static_cast<double>(j);
        // The last source sample has no right neighbour, so it is repeated as it is.
        if (j + 1 < m)
            out.push_back(static_cast<float>((1.0 - t) * static_cast<double>(x[j]) + t * static_cast<double>(x[j + 1])));
        else if (j < m)
            out.push_back(x[j]);
        else
            break;  // every later position lies beyond the signal too
    }
    return out;
}

// `limit` counts output samples at 8000 Hz. set_limit turns it into mono samples at the source
// rate (rate / 8000 × limit), so it must run once `rate` is known. For example, a limit of 80000
// at 44100 Hz allows 441000 mono samples.
Result<DecodedAudio> decode_to_mono_8k(const fs::path& path, std::optional<uint64_t> limit) {
    DecodedAudio out;
    std::vector<float> mono;
    uint32_t rate = 0;
    uint16_t channels = 0;
    double declared = 0.0;
    uint64_t source_limit = std::numeric_limits<uint64_t>::max();
    auto set_limit = [&] {
        if (!limit) return;
        const double l = (static_cast<double>(rate) / 8000.0) * static_cast<double>(*limit);
        source_limit = l >= 1.8446744073709552e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(l);
    };
    auto reserve_for = [&](uint64_t frames) {
        // About 1/64 plus 8192 samples of slack is added, capped at the source limit. Nothing is
        // reserved when the frame count is 0 or the request would reach 2^34 samples.
        uint64_t n = std::min<uint64_t>(frames + frames / 64 + 8192, source_limit);
        if (frames > 0 && n < (uint64_t{1} << 34)) reserve_samples(mono, static_cast<size_t>(n));
    };
    // Mixes one block on its own (a trailing short group still counts); false once the limit is reached.
    auto mix_block = [&](std::span<const float> x, uint16_t c) {
        // A zero channel count mixes nothing and lets decoding go on.
        if (c == 0) return true;
        const float div = static_cast<float>(c);
        // Each group of c interleaved samples is averaged into one mono sample, and a short
        // trailing group is still divided by c. For example, stereo [0.2, 0.4, 1.0] gives 0.3 and
        // then 0.5.
        for (size_t k = 0; k < x.size(); k += c) {
            float s = 0.0f;
            for (size_t j = k; j < std::min(x.size(), k + c); ++j) s += x[j];
            mono.push_back(s / div);
            // The block stops as soon as the source limit is reached, and the false result ends
            // the decode loops.
            if (limit && mono.size() >= source_limit) return false;
        }
        return true;
    };

    if (is_ape_path(path)) {
        auto dec = open_ape_decoder(path);
        if (!dec) return std::move(dec).take_error();
        const ApeStreamInfo info = (*dec)->info();
        rate = info.sample_rate;
        channels = info.channels;
        declared = static_cast<double>(info.duration_ms) / 1000.0;
        auto tags = read_ape_tags(path);
        if (!tags) return std::move(tags).take_error();
        take_ape_tags(path, *tags, out.title, out.artist, out.album, out.year, out.track);
        set_limit();
        reserve_for(info.total_samples);
        for (uint32_t i = 0; i < info.total_frames; ++i) {
            auto bytes = (*dec)->decode_frame(i);
            // A frame that fails to decode is skipped, and decoding goes on with the next one, so
            // the signal just gets shorter.
            if (!bytes) continue;
            std::vector<float> f = pcm_bytes_to_f32(*bytes, info.bits_per_sample);
            if (!mix_block(f, channels)) break;
        }
        out.format = "APE";
        // The bit rate uses the declared duration, not the decoded length.
        out.bitrate_kbps = compute_bitrate_kbps(file_size_or_zero(path), declared);
    } else {
        auto media = probe_media_file(path);
        if (!media) return std::move(media).take_error();
        FileTags tags = read_file_tags(path);
        out.title = tags.fields.title;
        out.artist = tags.fields.artist;
        out.album = tags.fields.album;
        out.year = tags.fields.year;
        out.track = tags.fields.track_number;
        apply_tag_defaults(path, out.title, out.artist, out.album, out.year);
        auto track = select_audio_track(**media);
        if (!track) return std::move(track).take_error();
        if (track->sample_rate == 0) return make_error("Unknown sample rate");
        if (track->channels == 0) return make_error("Unknown channels");
        rate = track->sample_rate;
        channels = track->channels;
        declared = track->frames ? static_cast<double>(*track->frames) / static_cast<double>(rate) : 0.0;
        const uint64_t size = file_size_or_zero(path);
        // A decoder that cannot be opened returns an error before any bit rate or samples are
        // produced.
        auto dec = open_track_decoder(*track);
        if (!dec) return make_error(format_decoder_error(dec.error()));
        out.bitrate_kbps = compute_bitrate_kbps(size, declared);
        set_limit();
        reserve_for(track->frames.value_or(0));
        // The block handler passes on mix_block's result, which is false once the limit is
        // reached.
        auto s = run_packet_loop(
            **media, *track, **dec, PacketPolicy::Analysis, [&] { return !mono.empty(); },
            [&](const DecodedBlock& b) { return mix_block(b.samples, b.channels); });
        if (!s) return std::move(s).take_error();
        out.format = format_name(path);
    }

    // The rate check comes after decoding. For APE it is the only check on the declared rate.
    if (rate < kMinSampleRate) return make_error(unsupported_rate_error(rate));
    out.samples = resample_to_8k(mono, rate);
    // Rounding in the limit conversion can leave a few extra samples, so the output is cut to
    // exactly `limit`.
    if (limit && out.samples.size() > *limit) out.samples.resize(static_cast<size_t>(*limit));
    // The energy is summed in 64-bit: over a long file a 32-bit sum stops growing.
    double sum = 0.0;
    for (float v : out.samples) sum += static_cast<double>(v * v);
    // The RMS is the square root of the mean square, and 0 when there are no samples.
    out.rms = out.samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(out.samples.size())));
    // The declared duration is preferred. Without one, the duration is the mono count over the
    // source rate, so 441000 samples at 44100 Hz gives 10 s. When a limit cut the decode short,
    // this gives the cut length.
    out.duration_secs = declared > 0.0 ? declared : static_cast<double>(mono.size()) / static_cast<double>(rate);
    return out;
}

}  // namespace kl
