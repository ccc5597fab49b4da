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

Result<AudioDigest> decode_digest(const fs::path& path) {
    auto source = open_audio_source(path);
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

    auto copy = PendingFile::create(file, file.extension().string(), 0600);
    if (!copy) return std::move(copy).take_error();
    if (auto s = copy_file_into(file, *copy); !s) return s;
    if (auto added = complete_tags(copy->path(), content); !added) return std::move(added).take_error();

    if (auto s = check_tag_file(copy->path()); !s) return make_error("the rewritten file cannot be read back: " + s.error());
    auto before = decode_digest(file);
    if (!before) return make_error(before.kind(), "the file does not decode: " + before.error());
    auto after = decode_digest(copy->path());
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
        if (auto s = write_tags_beside(file, content); !s) return with_context(std::move(s).take_error(), kWriteFailed);
    }
    refresh_cached_tags(db, dest_path);
    return {};
}

}  // namespace kl
