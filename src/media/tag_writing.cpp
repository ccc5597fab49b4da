/*
 * Reads the tags of one audio file and copies missing tag items and pictures into another, through
 * the tag library. open_tag_file checks for a regular file and opens it with its concrete type,
 * optionally under another name that chooses the type. tags_of wraps each tag of that type in a
 * TagSlot, primary tag first, so that items and pictures are handled alike whatever the format.
 * read_transfer_tag takes the first tag holding anything. complete_tags adds to the primary tag
 * only the keys and pictures it lacks, then writes every tag back with save_all.
 */
#include "media/tag_writing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <aifffile.h>
#include <apefile.h>
#include <apeitem.h>
#include <apetag.h>
#include <asffile.h>
#include <attachedpictureframe.h>
#include <fileref.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <id3v1tag.h>
#include <id3v2framefactory.h>
#include <id3v2tag.h>
#include <infotag.h>
#include <mp4coverart.h>
#include <mp4file.h>
#include <mp4tag.h>
#include <mpcfile.h>
#include <mpegfile.h>
#include <oggflacfile.h>
#include <opusfile.h>
#include <speexfile.h>
#include <tfilestream.h>
#include <tpropertymap.h>
#include <trueaudiofile.h>
#include <vorbisfile.h>
#include <wavfile.h>
#include <wavpackfile.h>
#include <xiphcomment.h>

#include "base/file_names.h"
#include "base/utf8.h"
#include "media/tags.h"

namespace kl {

namespace {

using TagLib::ByteVector;
using TagLib::PropertyMap;
using TagLib::String;

// Every string passed into the tag library is taken as UTF-8, and every string coming back is
// converted to UTF-8.
String text(const std::string& s) { return String(s, String::UTF8); }
std::string utf8(const String& s) { return s.to8Bit(true); }
// Copies byte for byte, zero bytes included, which picture data needs.
ByteVector bytes(const std::string& s) { return ByteVector(s.data(), static_cast<unsigned>(s.size())); }
std::string from_bytes(const ByteVector& v) { return std::string(v.data(), v.size()); }

// The image type of picture data by its first bytes, for formats that store no MIME type.
std::string sniff_mime(const std::string& data) {
    // Each test is a starts-with check; data matching none of the prefixes is reported as JPEG.
    if (data.rfind("\xFF\xD8\xFF", 0) == 0) return "image/jpeg";
    if (data.rfind("\x89PNG", 0) == 0) return "image/png";
    if (data.rfind("GIF8", 0) == 0) return "image/gif";
    if (data.rfind("BM", 0) == 0) return "image/bmp";
    return "image/jpeg";
}

std::string image_extension(const std::string& mime) {
    // Case is ignored. Any type other than PNG, GIF or BMP, an empty one included, gives .jpg.
    std::string m = ascii_lower(mime);
    if (m == "image/png") return ".png";
    if (m == "image/gif") return ".gif";
    if (m == "image/bmp") return ".bmp";
    return ".jpg";
}

// One tag of a file with what the transfer does with it. The tag library's properties()
// is not virtual in this version, so each tag type is reached through its own class.
class TagSlot {
public:
    virtual ~TagSlot() = default;
    virtual PropertyMap properties() const = 0;
    // The items the tag type cannot hold come back.
    virtual PropertyMap set_properties(const PropertyMap& map) = 0;
    virtual std::vector<TagPicture> pictures() const { return {}; }
    virtual void add_picture(const TagPicture&) {}
    // A tag holding only a picture is not empty, so it can still be chosen as a transfer source.
    bool empty() const { return properties().isEmpty() && pictures().empty(); }
};

template <class T>
class ItemsOf : public TagSlot {
public:
    // The tag is borrowed from the file, so a slot must not outlive its TagFile.
    explicit ItemsOf(T* tag) : tag_(tag) {}
    PropertyMap properties() const override { return tag_->properties(); }
    // The map passed in carries the tag's existing items along with new ones, as complete_tags
    // builds it. The return value holds whatever the tag refused.
    PropertyMap set_properties(const PropertyMap& map) override { return tag_->setProperties(map); }

protected:
    T* tag_;
};

class Id3v2Slot : public ItemsOf<TagLib::ID3v2::Tag> {
public:
    using ItemsOf::ItemsOf;
    std::vector<TagPicture> pictures() const override {
        std::vector<TagPicture> out;
        // Only APIC frames are read, and the cast skips any frame under that ID that is of another
        // class.
        for (auto* frame : tag_->frameListMap()["APIC"]) {
            auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
            if (!apic) continue;
            out.push_back({utf8(apic->mimeType()), static_cast<int>(apic->type()), utf8(apic->description()),
                           from_bytes(apic->picture())});
        }
        return out;
    }
    void add_picture(const TagPicture& p) override {
        auto* apic = new TagLib::ID3v2::AttachedPictureFrame;  // owned by the tag once added
        apic->setTextEncoding(String::UTF8);
        apic->setMimeType(text(p.mime_type));
        // The type number passes through unchanged. Types 3 and 4 (front and back cover) are the
        // numbers the APE and MP4 slots also use.
        apic->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(p.picture_type));
        apic->setDescription(text(p.description));
        apic->setPicture(bytes(p.data));
        tag_->addFrame(apic);
    }
};

TagPicture from_flac_picture(const TagLib::FLAC::Picture& p) {
    return {utf8(p.mimeType()), static_cast<int>(p.type()), utf8(p.description()), from_bytes(p.data())};
}

TagLib::FLAC::Picture* to_flac_picture(const TagPicture& p) {
    auto* pic = new TagLib::FLAC::Picture;  // owned by the file or comment once added
    pic->setMimeType(text(p.mime_type));
    pic->setType(static_cast<TagLib::FLAC::Picture::Type>(p.picture_type));
    pic->setDescription(text(p.description));
    pic->setData(bytes(p.data));
    return pic;
}

// Vorbis comments in an Ogg stream: pictures live in the comment itself.
class XiphSlot : public ItemsOf<TagLib::Ogg::XiphComment> {
public:
    using ItemsOf::ItemsOf;
    std::vector<TagPicture> pictures() const override {
        std::vector<TagPicture> out;
        for (auto* p : tag_->pictureList()) out.push_back(from_flac_picture(*p));
        return out;
    }
    void add_picture(const TagPicture& p) override { tag_->addPicture(to_flac_picture(p)); }
};

// Vorbis comments in a FLAC file: pictures are blocks of the file beside the comment.
class FlacSlot : public ItemsOf<TagLib::Ogg::XiphComment> {
public:
    // Takes the file as well as the comment because a FLAC file's pictures are metadata blocks of
    // the file.
    FlacSlot(TagLib::FLAC::File* file, TagLib::Ogg::XiphComment* tag) : ItemsOf(tag), file_(file) {}
    std::vector<TagPicture> pictures() const override {
        std::vector<TagPicture> out;
        for (auto* p : file_->pictureList()) out.push_back(from_flac_picture(*p));
        return out;
    }
    void add_picture(const TagPicture& p) override { file_->addPicture(to_flac_picture(p)); }

private:
    TagLib::FLAC::File* file_;
};

class Mp4Slot : public ItemsOf<TagLib::MP4::Tag> {
public:
    using ItemsOf::ItemsOf;
    std::vector<TagPicture> pictures() const override {
        std::vector<TagPicture> out;
        if (!tag_->contains("covr")) return out;
        for (const auto& art : tag_->item("covr").toCoverArtList()) {
            std::string data = from_bytes(art.data());
            // A stored format that the library names decides the type; otherwise the data's first
            // bytes do.
            std::string mime = art.format() == TagLib::MP4::CoverArt::PNG    ? "image/png"
                               : art.format() == TagLib::MP4::CoverArt::JPEG ? "image/jpeg"
                               : art.format() == TagLib::MP4::CoverArt::GIF  ? "image/gif"
                               : art.format() == TagLib::MP4::CoverArt::BMP  ? "image/bmp"
                                                                            : sniff_mime(data);
            // MP4 cover art stores no role or description, so every picture comes back as type 3
            // with an empty description.
            out.push_back({mime, 3, "", std::move(data)});
        }
        return out;
    }
    void add_picture(const TagPicture& p) override {
        using Art = TagLib::MP4::CoverArt;
        // Any type other than PNG, GIF or BMP is stored as JPEG.
        std::string mime = ascii_lower(p.mime_type);
        Art::Format format = mime == "image/png" ? Art::PNG
                             : mime == "image/gif" ? Art::GIF
                             : mime == "image/bmp" ? Art::BMP
                                                   : Art::JPEG;
        TagLib::MP4::CoverArtList list;
        // Existing covers are kept and the new one is appended, because setItem replaces the whole
        // covr item.
        if (tag_->contains("covr")) list = tag_->item("covr").toCoverArtList();
        list.append(Art(format, bytes(p.data)));
        tag_->setItem("covr", TagLib::MP4::Item(list));
    }
};

// APE tags keep pictures as binary items named after the picture's role: a file name that
// tells the image type, a zero byte, then the image.
class ApeSlot : public ItemsOf<TagLib::APE::Tag> {
public:
    using ItemsOf::ItemsOf;
    std::vector<TagPicture> pictures() const override {
        std::vector<TagPicture> out;
        for (const auto& [key, item] : tag_->itemListMap()) {
            // Text items, and keys not starting with COVER ART in any case, are skipped.
            if (item.type() != TagLib::APE::Item::Binary || !key.upper().startsWith("COVER ART")) continue;
            std::string raw = from_bytes(item.binaryData());
            size_t zero = raw.find('\0');
            // The image starts after the first zero byte: "cover.jpg", a zero, then the image
            // leaves only the image. Without a zero byte the whole item is taken as the image.
            std::string data = zero == std::string::npos ? raw : raw.substr(zero + 1);
            // Back and front map to 4 and 3; any other cover key becomes 0.
            int type = key.upper() == "COVER ART (BACK)" ? 4 : key.upper() == "COVER ART (FRONT)" ? 3 : 0;
            out.push_back({sniff_mime(data), type, "", std::move(data)});
        }
        return out;
    }
    void add_picture(const TagPicture& p) override {
        const char* key = p.picture_type == 3 ? "Cover Art (Front)" : p.picture_type == 4 ? "Cover Art (Back)"
                                                                                             : "Cover Art (Other)";
        // A role already present keeps its picture, so a second picture of the same role is
        // dropped and is not counted by complete_tags.
        if (tag_->itemListMap().contains(String(key).upper())) return;  // one picture per role
        // Builds the layout pictures() parses, e.g. "cover.png", a zero byte, then the PNG data.
        std::string raw = "cover" + image_extension(p.mime_type) + std::string(1, '\0') + p.data;
        // The third argument marks the item binary, which pictures() requires in order to read it
        // back.
        tag_->setItem(key, TagLib::APE::Item(key, bytes(raw), true));
    }
};

// The file's bytes under another name: the library picks a file's type by its name's
// extension, and a copy being written has none.
class NamedStream : public TagLib::IOStream {
public:
    // Everything except name() is forwarded to a FileStream on the real path.
    NamedStream(const fs::path& path, const fs::path& named_as) : file_(path.c_str()), name_(named_as.string()) {}
    TagLib::FileName name() const override { return name_.c_str(); }
    TagLib::ByteVector readBlock(unsigned long length) override { return file_.readBlock(length); }
    void writeBlock(const TagLib::ByteVector& data) override { file_.writeBlock(data); }
    void insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) override {
        file_.insert(data, start, replace);
    }
    void removeBlock(unsigned long start, unsigned long length) override { file_.removeBlock(start, length); }
    bool readOnly() const override { return file_.readOnly(); }
    bool isOpen() const override { return file_.isOpen(); }
    void seek(long offset, Position p) override { file_.seek(offset, p); }
    void clear() override { file_.clear(); }
    long tell() const override { return file_.tell(); }
    long length() override { return file_.length(); }
    void truncate(long length) override { file_.truncate(length); }

private:
    TagLib::FileStream file_;
    std::string name_;
};

// A file with its concrete type (the stream, when there is one, outlives the file).
struct TagFile {
    // Declared first so that it is destroyed last, after ref and own have released the file
    // reading from it; the member order must stay.
    std::unique_ptr<TagLib::IOStream> stream;
    TagLib::FileRef ref;
    std::unique_ptr<TagLib::File> own;
    // Points into own for raw AAC or into ref for every other type; only one of the two holds a
    // file.
    TagLib::File* file = nullptr;
};

Result<std::unique_ptr<TagFile>> open_tag_file(const fs::path& path, const fs::path& named_as = {}) {
    quiet_tag_library();
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer. The descriptor serves only
    // the regular-file check and is closed before the library opens the path itself.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno_error(errno);
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return make_error(ErrorKind::BadInput, "not a regular file");

    auto out = std::make_unique<TagFile>();
    // named_as, when given, decides the type, but the bytes always come from path. A missing
    // extension compares as empty and takes the general route.
    const fs::path& name = named_as.empty() ? path : named_as;
    if (!named_as.empty()) out->stream = std::make_unique<NamedStream>(path, named_as);
    if (utf8_lower_text(path_extension(name).value_or("")) == "aac") {
        // Raw ADTS: only this type reads it.
        out->own = out->stream ? std::make_unique<TagLib::MPEG::File>(out->stream.get(), TagLib::ID3v2::FrameFactory::instance(), false)
                               : std::make_unique<TagLib::MPEG::File>(path.c_str(), false);
        out->file = out->own.get();
    } else {
        // The false argument skips reading audio properties in either route; only tags are used.
        out->ref = out->stream ? TagLib::FileRef(out->stream.get(), false) : TagLib::FileRef(path.c_str(), false);
        out->file = out->ref.file();
    }
    // A null file means no type matched the name; an invalid one failed to parse.
    if (!out->file || !out->file->isValid()) {
        return make_error(ErrorKind::BadInput, "not an audio file with tags the tag library can read");
    }
    return out;
}

template <class Slot, class T>
std::unique_ptr<TagSlot> slot(T* tag) {
    // A null tag gives a null slot, which the add step in tags_of ignores.
    return tag ? std::make_unique<Slot>(tag) : nullptr;
}

// The file's tags that hold anything: its primary tag first (when present), then the
// others in file order. With `create`, the primary tag is made when missing and always first.
std::vector<std::unique_ptr<TagSlot>> tags_of(TagLib::File* f, bool create) {
    std::vector<std::unique_ptr<TagSlot>> out;
    auto add = [&](std::unique_ptr<TagSlot> s, bool present) {
        // A slot is kept when its tag is present. With create, it is also kept when it is the
        // first candidate, which puts a newly made primary tag first. A null slot is never kept.
        if (s && (present || (create && out.empty()))) out.push_back(std::move(s));
    };
    if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) {
        // Without create, a missing ID3v2 tag fails the present test and is not listed.
        add(slot<Id3v2Slot>(m->ID3v2Tag(create)), m->hasID3v2Tag());
        if (m->hasAPETag()) add(slot<ApeSlot>(m->APETag()), true);
        if (m->hasID3v1Tag()) add(slot<ItemsOf<TagLib::ID3v1::Tag>>(m->ID3v1Tag()), true);
    } else if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) {
        // With create and no ID3v2 tag, this slot still becomes primary because nothing is listed
        // before it.
        add(slot<Id3v2Slot>(w->ID3v2Tag()), w->hasID3v2Tag());
        if (w->hasInfoTag()) add(slot<ItemsOf<TagLib::RIFF::Info::Tag>>(w->InfoTag()), true);
    } else if (auto* a = dynamic_cast<TagLib::RIFF::AIFF::File*>(f)) {
        add(slot<Id3v2Slot>(a->tag()), a->hasID3v2Tag());
    } else if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f)) {
        if (auto* x = fl->xiphComment(true)) {  // made in memory only; written only by a save
            // Counts as present when the file has a comment or already has picture blocks, since
            // this slot also carries the file's pictures.
            add(std::make_unique<FlacSlot>(fl, x), fl->hasXiphComment() || !fl->pictureList().isEmpty());
        }
        if (fl->hasID3v2Tag()) add(slot<Id3v2Slot>(fl->ID3v2Tag()), true);
        if (fl->hasID3v1Tag()) add(slot<ItemsOf<TagLib::ID3v1::Tag>>(fl->ID3v1Tag()), true);
    } else if (auto* v = dynamic_cast<TagLib::Ogg::Vorbis::File*>(f)) {
        // Ogg, MP4 and ASF tags are always listed, even when empty; read_transfer_tag's empty test
        // passes over them.
        add(slot<XiphSlot>(v->tag()), true);
    } else if (auto* o = dynamic_cast<TagLib::Ogg::Opus::File*>(f)) {
        add(slot<XiphSlot>(o->tag()), true);
    } else if (auto* sp = dynamic_cast<TagLib::Ogg::Speex::File*>(f)) {
        add(slot<XiphSlot>(sp->tag()), true);
    } else if (auto* of = dynamic_cast<TagLib::Ogg::FLAC::File*>(f)) {
        add(slot<XiphSlot>(of->tag()), true);
    } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) {
        add(slot<Mp4Slot>(mp4->tag()), true);
    } else if (auto* ape = dynamic_cast<TagLib::APE::File*>(f)) {
        // For APE, MPC and WavPack files the APE tag is primary and ID3v1 follows.
        add(slot<ApeSlot>(ape->APETag(create)), ape->hasAPETag());
        if (ape->hasID3v1Tag()) add(slot<ItemsOf<TagLib::ID3v1::Tag>>(ape->ID3v1Tag()), true);
    } else if (auto* mpc = dynamic_cast<TagLib::MPC::File*>(f)) {
        add(slot<ApeSlot>(mpc->APETag(create)), mpc->hasAPETag());
        if (mpc->hasID3v1Tag()) add(slot<ItemsOf<TagLib::ID3v1::Tag>>(mpc->ID3v1Tag()), true);
    } else if (auto* wv = dynamic_cast<TagLib::WavPack::File*>(f)) {
        add(slot<ApeSlot>(wv->APETag(create)), wv->hasAPETag());
        if (wv->hasID3v1Tag()) add(slot<ItemsOf<TagLib::ID3v1::Tag>>(wv->ID3v1Tag()), true);
    } else if (auto* tta = dynamic_cast<TagLib::TrueAudio::File*>(f)) {
        add(slot<Id3v2Slot>(tta->ID3v2Tag(create)), tta->hasID3v2Tag());
        if (tta->hasID3v1Tag()) add(slot<ItemsOf<TagLib::ID3v1::Tag>>(tta->ID3v1Tag()), true);
    } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(f)) {
        add(slot<ItemsOf<TagLib::ASF::Tag>>(asf->tag()), true);
    }
    // A type matched by no branch yields an empty list, which complete_tags reports as a file type
    // holding no tag.
    return out;
}

// Writes every tag the file has back, leaving the ones the transfer did not touch as they were.
bool save_all(TagLib::File* f) {
    using TagLib::File;
    if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) {
        // All tag types are written and none is stripped, so tags the transfer left alone keep
        // their content. ID3v2 is written as version 2.4, and content is not copied between tags.
        return m->save(TagLib::MPEG::File::AllTags, File::StripNone, TagLib::ID3v2::v4, File::DoNotDuplicate);
    }
    if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) {
        return w->save(TagLib::RIFF::WAV::File::AllTags, File::StripNone, TagLib::ID3v2::v4);
    }
    if (auto* a = dynamic_cast<TagLib::RIFF::AIFF::File*>(f)) return a->save(TagLib::ID3v2::v4);
    // Every other type uses the library's default save.
    return f->save();
}

}  // namespace

Result<std::optional<TagContent>> read_transfer_tag(const fs::path& path) {
    auto file = open_tag_file(path);
    if (!file) return std::move(file).take_error();
    auto tags = tags_of((*file)->file, false);
    // Tags come in tags_of order, so the primary tag is used whenever it holds anything.
    std::unique_ptr<TagSlot>* chosen = nullptr;
    for (auto& t : tags) {
        if (!t->empty()) {
            chosen = &t;
            break;
        }
    }
    // An empty optional means the file was read and every tag is empty, which is not an error.
    if (!chosen) return std::optional<TagContent>();
    TagContent out;
    for (const auto& [key, values] : (*chosen)->properties()) {
        TagItem item{utf8(key), {}};
        for (const auto& v : values) item.values.push_back(utf8(v));
        out.items.push_back(std::move(item));
    }
    out.pictures = (*chosen)->pictures();
    return std::optional<TagContent>(std::move(out));
}

Status check_tag_file(const fs::path& path, const fs::path& named_as) {
    // Runs the same checks as a later transfer (regular file, type by name, a parse) without
    // reading or writing any tag.
    auto file = open_tag_file(path, named_as);
    if (!file) return std::move(file).take_error();
    return {};
}

Result<TagAdditions> complete_tags(const fs::path& path, const TagContent& from, const fs::path& named_as) {
    auto file = open_tag_file(path, named_as);
    if (!file) return std::move(file).take_error();
    // create makes a missing primary tag in memory, so any type tags_of knows has somewhere to add
    // to.
    auto tags = tags_of((*file)->file, true);
    if (tags.empty()) return make_error(ErrorKind::BadInput, "the file type holds no tag");
    TagSlot& primary = *tags.front();

    TagAdditions added;
    // Starts from the primary tag's existing items, so they are sent back unchanged along with the
    // new ones.
    PropertyMap wanted = primary.properties();
    std::vector<String> new_keys;
    for (const auto& item : from.items) {
        String key = text(item.key);
        // Existing values are never overwritten; among duplicate keys in from, the first one wins.
        if (wanted.contains(key)) continue;  // held already, or added from an earlier item
        TagLib::StringList values;
        for (const auto& v : item.values) values.append(text(v));
        wanted.insert(key, values);
        new_keys.push_back(key);
    }
    PropertyMap refused = primary.set_properties(wanted);  // what the tag type cannot hold stays out
    // Counts only new keys the tag accepted. Example: the primary holds TITLE, and from has TITLE,
    // ARTIST and a key the type refuses. TITLE is skipped and the refused key is not counted, so
    // items is 1.
    for (const auto& key : new_keys) added.items += refused.contains(key) ? 0 : 1;

    // Pictures are added only to a tag that has none, so an existing picture set is never
    // extended.
    if (primary.pictures().empty()) {
        for (const auto& p : from.pictures) primary.add_picture(p);
        // Counted by reading back, so pictures the slot dropped are left out: three front covers
        // into an APE tag give 1.
        added.pictures = primary.pictures().size();
    }
    // The file is written even when nothing was added.
    if (!save_all((*file)->file)) return make_error("the tag library could not write the file");
    return added;
}

}  // namespace kl
