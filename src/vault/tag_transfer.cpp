#include "vault/tag_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/atomic_file.h"
#include "base/utf8.h"
#include "media/audio_source.h"
#include "media/properties.h"
#include "store/fingerprint_cache.h"
#include "store/vault_records.h"
#include "vault/file_copy.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWriteFailed = "Failed to write metadata changes: ";

// What the decoder makes of a file: its shape and a digest of every sample.
struct AudioDigest {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint64_t samples = 0;
    uint64_t hash = 1469598103934665603ull;  // FNV-1a over the samples' bits

    bool operator==(const AudioDigest&) const = default;
};

// `named_as` tells the format of a copy whose own name has no extension.
Result<AudioDigest> decode_digest(const fs::path& path, const fs::path& named_as = {}) {
    auto source = open_audio_source(path, kAnalysisSource, named_as);
    if (!source) return std::move(source).take_error();
    AudioDigest d;
    d.sample_rate = (*source)->info().sample_rate;
    d.channels = (*source)->info().channels;
    for (;;) {
        auto block = (*source)->read();
        if (!block) return std::move(block).take_error();
        if (!*block) return d;
        for (float v : (*block)->samples) {
            uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            d.hash = (d.hash ^ bits) * 1099511628211ull;
        }
        d.samples += (*block)->samples.size();
    }
}

// The tags written into a copy of `file` beside it, which replaces the file only once it
// reads back with the tag library and decodes to the same audio as the file.
Status write_tags_beside(const fs::path& file, const TagContent& content) {
    // Opened for writing like the file itself would be: a read-only file stays refused.
    int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno_error(errno);
    ::close(fd);

    auto copy = PendingFile::create(file, 0600);
    if (!copy) return std::move(copy).take_error();
    if (auto s = copy_file_into(file, *copy); !s) return s;
    if (auto added = complete_tags(copy->path(), content, file); !added) return std::move(added).take_error();

    if (auto s = check_tag_file(copy->path(), file); !s) return make_error("the rewritten file cannot be read back: " + s.error());
    auto before = decode_digest(file);
    if (!before) return make_error(before.kind(), "the file does not decode: " + before.error());
    auto after = decode_digest(copy->path(), file);
    if (!after) return make_error(ErrorKind::Internal, "the rewritten file does not decode: " + after.error());
    if (!(*before == *after)) return make_error("the rewritten file does not decode to the same audio");
    // The copy's own descriptor flushes what the tag library wrote into it too.
    return copy->place(true, true);
}

uint64_t millis_of(const struct timespec& t) {
    using namespace std::chrono;
    return unix_millis(system_clock::time_point(duration_cast<system_clock::duration>(seconds(t.tv_sec) + nanoseconds(t.tv_nsec))));
}

// The cache row of the file takes its new tags, when it still stands for the file.
void refresh_cached_tags(DbManager& db, const std::string& path) {
    auto props = read_audio_properties(path);
    if (!props) return;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;
    auto row = load_cached_file(db, path, static_cast<uint64_t>(st.st_size), millis_of(st.st_mtim));
    if (!row || !*row) return;
    CachedAudioFile f = std::move(**row);
    f.tags = props->tags;
    f.has_artwork = props->has_artwork;
    (void)store_cached_file(db, f);
}

// The hard links a quarantine left to the kept file still name its old bytes once the
// tags went into a new file in its place: each becomes a name of the new file again, so
// it stays the link (and takes no room of its own). Links that do not name the old
// file any more (replaced by the user meanwhile) are left alone.
void lead_links_to(DbManager& db, const fs::path& file, const struct stat& before) {
    auto links = list_retained_links(db);
    if (!links) return;
    for (const auto& l : *links) {
        struct stat at;
        if (l.kind != RetainedLinkKind::Hard || ::lstat(l.original_path.c_str(), &at) != 0) continue;
        if (!S_ISREG(at.st_mode) || at.st_dev != before.st_dev || at.st_ino != before.st_ino) continue;
        (void)link_in_place(file, l.original_path);  // failing, it keeps the old bytes, a copy of their own
    }
}

}  // namespace

bool describes_encoding(const std::string& key) {
    const std::string k = ascii_upper(key);
    for (const char* prefix : {"REPLAYGAIN_", "R128_", "MP3GAIN_"}) {
        if (k.rfind(prefix, 0) == 0) return true;
    }
    static const char* const exact[] = {"ITUNSMPB", "ITUNNORM", "ITUNPGAP", "LENGTH", "ENCODER", "ENCODING",
                                        "ENCODEDBY", "ENCODERSETTINGS", "ENCODER_SETTINGS", "ENCODER_OPTIONS"};
    return std::any_of(std::begin(exact), std::end(exact), [&](const char* e) { return k == e; });
}

Status transfer_tags(DbManager& db, const std::string& src_path, const std::string& dest_path) {
    auto source = read_transfer_tag(src_path);
    if (!source) return with_context(std::move(source).take_error(), "Failed to read source tag: ");
    if (auto s = check_tag_file(dest_path); !s) return with_context(std::move(s).take_error(), "Failed to read destination tag: ");

    if (*source) {
        TagContent content = std::move(**source);
        std::erase_if(content.items, [](const TagItem& i) { return describes_encoding(i.key); });
        // A kept file reached through a link is rewritten where it lies; the link stays a link.
        std::error_code ec;
        fs::path file = fs::canonical(dest_path, ec);
        if (ec) return make_error(error_kind_of(ec), kWriteFailed + ec.message());
        struct stat before;
        if (::stat(file.c_str(), &before) != 0) return errno_error(errno, kWriteFailed);
        if (auto s = write_tags_beside(file, content); !s) return with_context(std::move(s).take_error(), kWriteFailed);
        lead_links_to(db, file, before);
    }
    refresh_cached_tags(db, dest_path);
    return {};
}

}  // namespace kl
