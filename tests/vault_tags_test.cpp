// Tag transfer through kl-invoke: an MP3's tags and cover carried into each primary tag
// type, what is never carried, what is left alone, the cache row, and a kept file that
// a failed write must not damage. Files are checked with ffprobe and metaflac, not with
// the tag library that wrote them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "base/sqlite_util.h"
#include "store/database.h"
#include "store/fingerprint_cache.h"
#include "support/audio_fixtures.h"
#include "support/vault_support.h"

namespace {

namespace fs = std::filesystem;
using kltest::json;
using kltest::read_file;
using kltest::run_or_fail;
using kltest::sh_quote;
using kltest::VaultBed;

// What an independent reader finds: tags under lower-cased keys, and the attached pictures' codecs.
std::string kl_lower(std::string s);

// These are the tags under lower-cased keys and, for each attached picture, its codec name as
// ffprobe reports it.
struct Seen {
    std::map<std::string, std::string> tags;
    std::vector<std::string> pictures;
};

// ffprobe prints format tags, each stream's tags and codec name, and the attached_pic disposition
// as JSON. Picture streams contribute their codec; every other stream contributes its tags.
Seen probe(const fs::path& file) {
    auto r = kltest::run_process({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                  "format_tags:stream=codec_name:stream_tags:stream_disposition=attached_pic", "-of",
                                  "json", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    Seen s;
    // The third argument turns off exceptions, so output that does not parse gives a discarded
    // value instead of throwing.
    json j = json::parse(r.out, nullptr, false);
    auto take = [&](const json& tags) {
        if (!tags.is_object()) return;
        // Keys are lower-cased so that containers spelling a tag differently compare equal. When a
        // key appears twice, the later value wins.
        for (auto& [k, v] : tags.items()) s.tags[kl_lower(k)] = v.get<std::string>();
    };
    take(j["format"]["tags"]);
    for (const auto& st : j["streams"]) {
        // A stream flagged as an attached picture adds its codec name, for example mjpeg for a
        // JPEG cover, and not its tags.
        if (st["disposition"]["attached_pic"] == 1) s.pictures.push_back(st["codec_name"]);
        else take(st.value("tags", json::object()));
    }
    // ID3v2.4 names the mood frame itself
    if (s.tags.count("tmoo")) s.tags["mood"] = s.tags["tmoo"];
    return s;
}

struct TagBed : VaultBed {
    // All fixtures lie in bed.dir, outside the library. Only files made by keeper go into lib.
    fs::path wav = dir / "tone.wav";
    fs::path jpeg = dir / "cover.jpg";
    fs::path png = dir / "other.png";

    TagBed() {
        // The constructor makes each input once: a wav tone, a 16x16 red JPEG and an 8x8 blue PNG,
        // used as covers.
        kltest::make_wav(wav, "2", 44100, 2, 16);
        run_or_fail("ffmpeg -nostdin -v error -f lavfi -i color=red:s=16x16 -frames:v 1 " + sh_quote(jpeg.string()));
        run_or_fail("ffmpeg -nostdin -v error -f lavfi -i color=blue:s=8x8 -frames:v 1 " + sh_quote(png.string()));
    }

    // An MP3 with title, artist, album, a cover, a mood, and what belongs to its encoding
    // alone: a ReplayGain gain, iTunSMPB, TLEN and the encoder lame writes itself.
    fs::path rich_mp3() const {
        fs::path out = dir / "source.mp3";
        // --ti embeds the JPEG as a cover, and each --tv adds a raw frame. Every call writes the
        // same path, so a second call replaces the file.
        run_or_fail("lame --quiet --tt 'Src Title' --ta 'Src Artist' --tl 'Src Album' --ti " + sh_quote(jpeg.string()) +
                    " --tv 'TXXX=REPLAYGAIN_TRACK_GAIN=-6.50 dB' --tv 'TXXX=iTunSMPB= 00000000 00000210' --tv TLEN=2000"
                    " --tv TXXX=MOOD=calm " + sh_quote(wav.string()) + " " + sh_quote(out.string()));
        return out;
    }

    // A file of each kind, titled "Keep" where the encoder writes tags.
    fs::path keeper(const std::string& ext) const {
        // Every call for a given extension writes the same name, so each case removes its file
        // before the next keeper call.
        fs::path out = lib / ("keep." + ext);
        fs::create_directories(lib);
        std::string in = sh_quote(wav.string()), o = sh_quote(out.string());
        if (ext == "flac") run_or_fail("flac -s -f --tag=TITLE=Keep " + in + " -o " + o);
        if (ext == "m4a") run_or_fail("ffmpeg -nostdin -v error -i " + in + " -c:a aac -metadata title=Keep " + o);
        if (ext == "ogg") run_or_fail("oggenc -Q -t Keep " + in + " -o " + o);
        if (ext == "mp3") run_or_fail("lame --quiet --tt Keep " + in + " " + o);
        // The wav is a plain copy with no tags. copy_file fails when the target already exists, so
        // a leftover keep.wav would make it throw.
        if (ext == "wav") fs::copy_file(wav, out);
        if (ext == "ape") run_or_fail("jmac c2 " + in + " " + o + " >/dev/null");
        return out;
    }

    // This runs the copy_metadata_tags command with the source and destination paths, and returns
    // its reply for the test to check.
    kltest::Reply transfer(const fs::path& src, const fs::path& dest) const {
        return run("copy_metadata_tags", json{{"srcPath", src.string()}, {"destPath", dest.string()}});
    }
};

std::string kl_lower(std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 127. Those bytes, like the
    // parts of a UTF-8 Ü, come back unchanged.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// This checks the whole folder, not just the file. Any name beginning with a dot makes it false.
bool only_file_in_folder(const fs::path& file) {
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        if (e.path().filename().string()[0] == '.') return false;  // a temporary copy left behind
    }
    return true;
}

TEST(TagTransfer, AnMp3CompletesEachPrimaryTagTypeAndKeepsItsAudio) {
    TagBed bed;
    fs::path src = bed.rich_mp3();
    struct Case {
        std::string ext;
        std::string title;  // kept where the file had one; gained where it had none
    };
    // The four encoders that write a title keep "Keep". The wav copy and the ape file have no
    // title, so they gain the source's.
    const Case cases[] = {{"flac", "Keep"}, {"m4a", "Keep"}, {"ogg", "Keep"},
                          {"mp3", "Keep"},  {"wav", "Src Title"}, {"ape", "Src Title"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        fs::path dest = bed.keeper(c.ext);
        // An unusual mode is set so the check below can show that the rewritten file keeps its
        // permissions.
        ASSERT_EQ(::chmod(dest.c_str(), 0640), 0);
        // The audio is decoded before and after, and the two sample arrays must match exactly:
        // only tags may change.
        const std::vector<float> audio = kltest::ffmpeg_decode_f32(dest);
        const Seen before = probe(dest);

        auto r = bed.transfer(src, dest);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_TRUE(r.ok->is_null());
        Seen after = probe(dest);
        EXPECT_EQ(after.tags["title"], c.title);
        EXPECT_EQ(after.tags["artist"], "Src Artist");
        EXPECT_EQ(after.tags["album"], "Src Album");
        EXPECT_EQ(after.tags["mood"], "calm");
        // ReplayGain and iTunSMPB describe the source's encoding and are never carried. TLEN,
        // length and encoder may appear only if the destination already had them.
        for (const auto& [k, v] : after.tags) {
            EXPECT_EQ(k.find("replaygain"), std::string::npos) << k;
            EXPECT_EQ(k.find("itunsmpb"), std::string::npos) << k;
            if (!before.tags.count(k)) {
                EXPECT_TRUE(k != "tlen" && k != "length" && k != "encoder") << k << "=" << v;
            }
        }
        // Exactly one picture must be present: the source's JPEG cover, which ffprobe names mjpeg.
        EXPECT_EQ(after.pictures, std::vector<std::string>{"mjpeg"});
        EXPECT_EQ(kltest::ffmpeg_decode_f32(dest), audio);
        struct stat st;
        ASSERT_EQ(::stat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // No hidden temporary copy may be left beside the destination.
        EXPECT_TRUE(only_file_in_folder(dest));
        fs::remove(dest);
    }
}

// The kept file gets a new inode when its tags are written into a copy that takes its
// name: the link a quarantine left to it follows it, and the quarantined copy comes back.
TEST(TagTransfer, AQuarantinedCopyComesBackAfterItsKeptFileGotTags) {
    TagBed bed;
    fs::path src = bed.rich_mp3();
    for (const char* link : {"Hardlink", "Symlink"}) {
        SCOPED_TRACE(link);
        // copy.mp3 stands in place of keep.flac: it is quarantined with a link to keep, so the
        // link must still lead to keep after keep is rewritten.
        fs::path copy = bed.lib / "Album/copy.mp3";  // the same recording in another encoding
        fs::create_directories(copy.parent_path());
        fs::rename(bed.keeper("mp3"), copy);
        fs::path keep = bed.keeper("flac");
        const std::string copy_bytes = read_file(copy);
        // The quarantine leaves a link of the named kind at copy's place, pointing to keep.
        ASSERT_TRUE(bed.quarantine(copy, bed.vault, keep, link).ok);

        auto r = bed.transfer(src, keep);
        ASSERT_TRUE(r.ok) << r.err;
        // This is read through copy's path, which is now the link. Seeing the new artist shows the
        // link follows keep to its new inode.
        EXPECT_EQ(probe(copy).tags["artist"], "Src Artist") << "the link leads to the tagged file";
        // A hard link makes keep's new inode show two links, keep and the link at copy's path. A
        // symbolic link adds none, so keep shows one.
        EXPECT_EQ(kltest::link_count(keep), std::string(link) == "Hardlink" ? 2u : 1u);

        // The restore replaces the link with the quarantined bytes, so keep drops back to a single
        // link.
        auto back = bed.restore(copy);
        ASSERT_TRUE(back.ok) << back.err;
        EXPECT_TRUE(kltest::holds(copy, copy_bytes));
        EXPECT_EQ(kltest::entry_kind(copy), 'f');
        EXPECT_EQ(probe(keep).tags["artist"], "Src Artist");
        EXPECT_EQ(kltest::link_count(keep), 1u);
        EXPECT_TRUE(bed.listing().empty());
        fs::remove(keep);
        fs::remove(copy);
    }
}

// Names as long as the system allows (81 CJK characters and ".flac"): the copy the tags
// go into has a short name of its own.
TEST(TagTransfer, AKeptFileWithANameAtTheLimit) {
    TagBed bed;
    const std::string name = kltest::cjk_name(81, ".flac");
    // Worked numbers: 81 CJK characters at 3 bytes each give 243 bytes, plus ".flac" makes 248.
    // Any longer name built from it would pass the common 255-byte limit for a file name.
    ASSERT_EQ(name.size(), 248u);
    fs::path keep = bed.lib / name;
    fs::rename(bed.keeper("flac"), keep);
    auto r = bed.transfer(bed.rich_mp3(), keep);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(probe(keep).tags["artist"], "Src Artist");
    EXPECT_TRUE(only_file_in_folder(keep));
}

TEST(TagTransfer, AFlacFillsAnMp3ThatHasOnlyAnId3v1Tag) {
    TagBed bed;
    fs::path src = bed.dir / "source.flac";
    // The source is a FLAC with an artist and the PNG as its picture.
    run_or_fail("flac -s -f --tag=ARTIST='Flac Artist' --picture=" + sh_quote(bed.png.string()) + " " +
                sh_quote(bed.wav.string()) + " -o " + sh_quote(src.string()));
    fs::path dest = bed.lib / "v1.mp3";
    run_or_fail("lame --quiet --id3v1-only --tt 'V1 Title' " + sh_quote(bed.wav.string()) + " " + sh_quote(dest.string()));
    // rfind with position 0 tests for a prefix. The file must not begin with "ID3", so it has no
    // ID3v2 tag.
    ASSERT_NE(read_file(dest).rfind("ID3", 0), 0u);

    ASSERT_TRUE(bed.transfer(src, dest).ok);
    std::string bytes = read_file(dest);
    // ID3v2 begins with "ID3" and then the major version, and 4 means v2.4.
    EXPECT_EQ(bytes.substr(0, 4), std::string("ID3\x04", 4)) << "an ID3v2.4 tag was made";
    ASSERT_GE(bytes.size(), 128u);
    // An ID3v1 tag is the last 128 bytes: "TAG", then a 30-byte title, so its first 11 bytes here
    // are "TAGV1 Title".
    EXPECT_EQ(bytes.substr(bytes.size() - 128, 11), "TAGV1 Title") << "the ID3v1 tag is written back as it was";
    Seen after = probe(dest);
    EXPECT_EQ(after.tags["artist"], "Flac Artist");
    EXPECT_EQ(after.pictures, std::vector<std::string>{"png"});
}

TEST(TagTransfer, WhatIsLeftAloneAndWhatCannotBeRead) {
    TagBed bed;
    fs::path rich = bed.rich_mp3();
    fs::path bare = bed.dir / "bare.mp3";
    run_or_fail("lame --quiet " + sh_quote(bed.wav.string()) + " " + sh_quote(bare.string()));

    {
        SCOPED_TRACE("a kept file with a picture gets none");
        fs::path dest = bed.lib / "pictured.flac";
        run_or_fail("flac -s -f --picture=" + sh_quote(bed.png.string()) + " " + sh_quote(bed.wav.string()) + " -o " +
                    sh_quote(dest.string()));
        // The destination's own PNG stays and the source's JPEG is not added, while the text tags
        // are still carried.
        ASSERT_TRUE(bed.transfer(rich, dest).ok);
        Seen after = probe(dest);
        EXPECT_EQ(after.pictures, std::vector<std::string>{"png"});
        EXPECT_EQ(after.tags["artist"], "Src Artist");
    }
    {
        SCOPED_TRACE("an item whose name a Vorbis comment cannot hold is left out");
        fs::path src = bed.dir / "accented.mp3";
        // Vorbis comment field names are limited to printable ASCII without '=', so the accented
        // TXXX name cannot be carried into FLAC.
        run_or_fail("lame --quiet --ta Someone --tv 'TXXX=Ünïcode=value' " + sh_quote(bed.wav.string()) + " " +
                    sh_quote(src.string()));
        // Both spellings are counted because kl_lower leaves non-ASCII bytes as they are, so the
        // key may keep its capital Ü.
        ASSERT_EQ(probe(src).tags.count("ünïcode") + probe(src).tags.count("Ünïcode"), 1u) << "the fixture holds it";
        fs::path dest = bed.keeper("flac");
        auto r = bed.transfer(src, dest);
        ASSERT_TRUE(r.ok) << r.err;
        Seen after = probe(dest);
        EXPECT_EQ(after.tags["artist"], "Someone");
        // The value must not turn up under any other key either.
        for (const auto& [k, v] : after.tags) EXPECT_NE(v, "value") << k;
        fs::remove(dest);
    }
    {
        SCOPED_TRACE("a source without tags leaves the file untouched");
        fs::path dest = bed.keeper("flac");
        // The times are set to a fixed earlier moment, so an unchanged mtime afterwards shows the
        // file was not written at all.
        const struct timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, dest.c_str(), old, 0), 0);
        std::string bytes = read_file(dest);
        ASSERT_TRUE(bed.transfer(bare, dest).ok);
        EXPECT_TRUE(kltest::holds(dest, bytes));
        struct stat st;
        ASSERT_EQ(::stat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
        fs::remove(dest);
    }
    {
        SCOPED_TRACE("a file onto itself gains nothing");
        fs::path dest = bed.keeper("flac");
        ASSERT_TRUE(bed.transfer(dest, dest).ok);
        EXPECT_EQ(probe(dest).tags["title"], "Keep");
        // A file already holding its own tags gains no picture from itself.
        EXPECT_TRUE(probe(dest).pictures.empty());
    }
    {
        SCOPED_TRACE("a kept file reached through a link is rewritten where it lies");
        // This is the keep.flac left in the library by the block above.
        fs::path dest = bed.lib / "keep.flac";
        // A relative link resolves against its own folder, so it points to keep.flac beside it.
        fs::create_symlink("keep.flac", bed.lib / "alias.flac");
        ASSERT_TRUE(bed.transfer(rich, bed.lib / "alias.flac").ok);
        // The link must stay a link while its target gets the tags.
        EXPECT_EQ(kltest::entry_kind(bed.lib / "alias.flac"), 'l');
        EXPECT_EQ(probe(dest).tags["artist"], "Src Artist");
    }
    // These two files give the cases below an mp3 name that is not audio and a text file name.
    kltest::write_file(bed.lib / "text.mp3", "not audio");
    kltest::write_file(bed.dir / "tone.wav.txt", "not audio either");
    struct Case {
        fs::path src, dest;
        std::string error;
    };
    const Case errors[] = {
        {bed.dir / "none.mp3", bed.lib / "keep.flac", "Failed to read source tag: No such file or directory"},
        {rich, bed.lib / "none.flac", "Failed to read destination tag: No such file or directory"},
        // The tag library takes any bytes for MPEG audio; the check of the rewritten copy does not.
        {rich, bed.lib / "text.mp3",
         "Failed to write metadata changes: the file does not decode: Unsupported format: no supported audio format "
         "recognised in the file"},
        {rich, bed.dir / "tone.wav.txt", "Failed to read destination tag: not an audio file with tags the tag library can read"},
        {rich, bed.lib, "Failed to read destination tag: not a regular file"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.src.string() + " to " + c.dest.string());
        EXPECT_EQ(bed.transfer(c.src, c.dest).err, c.error);
    }
    // The failed write into text.mp3 must leave its bytes as they were.
    EXPECT_TRUE(kltest::holds(bed.lib / "text.mp3", "not audio"));
}

TEST(TagTransfer, AFullDiskLeavesTheKeptFileAsItWas) {
    TagBed bed;
    kltest::TmpfsMount disk("1m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    // A cover of 192 KiB that does not compress: the kept file's tag must grow by that much.
    fs::path big = bed.dir / "big.png";
    // 256 × 256 × 3 = 196608 random bytes, 192 KiB. Noise does not compress, so the PNG stays
    // about that large.
    kltest::write_file(bed.dir / "pixels.rgb", kltest::random_bytes(256 * 256 * 3, 30));
    run_or_fail("ffmpeg -nostdin -v error -f rawvideo -pix_fmt rgb24 -s 256x256 -i " +
                sh_quote((bed.dir / "pixels.rgb").string()) + " " + sh_quote(big.string()));
    fs::path src = bed.dir / "source.flac";
    run_or_fail("flac -s -f --tag=ARTIST=Src --picture=" + sh_quote(big.string()) + " " + sh_quote(bed.wav.string()) +
                " -o " + sh_quote(src.string()));

    // White noise keeps FLAC from compressing much, which makes the destination large enough that
    // the disk can be filled to just below the tag's growth.
    fs::path noise = kltest::make_wav(bed.dir / "noise.wav", "3", 44100, 2, 16, "whitenoise");
    fs::path dest = disk / "keep.flac";
    run_or_fail("flac -s -f --tag=TITLE=Keep " + sh_quote(noise.string()) + " -o " + sh_quote(dest.string()));
    std::string bytes = read_file(dest);
    ASSERT_GT(bytes.size(), 400000u);
    // About 100 KiB stay free: less than the tag needs, written in place or beside.
    kltest::write_file(disk / "filler", std::string(1048576 - bytes.size() - 100000, 'x'));

    auto r = bed.transfer(src, dest);
    EXPECT_EQ(r.err, "Failed to write metadata changes: No space left on device");
    // Running out of space must leave the destination byte for byte as it was.
    EXPECT_TRUE(kltest::holds(dest, bytes));
    // No hidden temporary copy may remain on the disk after the failure.
    for (const auto& e : fs::directory_iterator(disk.path())) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST(TagTransfer, TheCacheRowTakesTheTagsOnlyWhileItStandsForTheFile) {
    TagBed bed;
    fs::path rich = bed.rich_mp3();
    fs::path bare = bed.dir / "bare.mp3";
    run_or_fail("lame --quiet " + sh_quote(bed.wav.string()) + " " + sh_quote(bare.string()));
    fs::path dest = bed.keeper("flac");
    ASSERT_TRUE(bed.listing().empty());  // the database exists from here on

    // Each use opens a fresh connection and closes it afterwards, so nothing holds the database
    // while kl-invoke runs.
    auto with_db = [&](auto fn) {
        kl::DbManager db{std::make_shared<kl::LockedConnection>()};
        auto conn = kl::open_database_file(bed.db_path());
        ASSERT_TRUE(conn.ok()) << conn.error();
        db.connection->db = *conn;
        fn(db);
        sqlite3_close(*conn);
    };
    auto store_row = [&](kl::DbManager& db) {
        struct stat st;
        ASSERT_EQ(::stat(dest.c_str(), &st), 0);
        kl::CachedAudioFile row;
        row.file_path = dest.string();
        row.file_name = "keep.flac";
        row.file_size = static_cast<uint64_t>(st.st_size);
        // The row's time is in milliseconds: seconds × 1000 plus nanoseconds / 1000000. For
        // example, 1500000000 s and 0 ns give 1500000000000.
        row.last_modified = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        row.format = "FLAC";
        row.tags.title = "Stale";
        row.tags.artist = "Stale";
        row.fingerprint_tokens = {1, 2, 3};
        row.fingerprint_positions = {0, 1, 2};
        ASSERT_TRUE(kl::store_cached_file(db, row).ok());
    };
    auto stored_artist = [&](kl::DbManager& db) {
        // There is no WHERE clause; the query reads the first row of AudioFiles.
        auto st = kl::Statement::prepare(db.connection->db, "SELECT Title, Artist, HasArtwork FROM AudioFiles");
        EXPECT_EQ(st->step(), SQLITE_ROW);
        // The result is "Title|Artist|HasArtwork", for example "Keep|Unknown|0".
        return st->column_text(0) + "|" + st->column_text(1) + "|" + std::to_string(st->column_int64(2));
    };

    // Nothing to write: the row stands for the file and takes what the file says.
    with_db(store_row);
    // The bare source has no tags, so nothing is written. The row still matches the file's size
    // and time, so it takes the file's own tags: the title Keep, no artist, no artwork.
    ASSERT_TRUE(bed.transfer(bare, dest).ok);
    with_db([&](kl::DbManager& db) { EXPECT_EQ(stored_artist(db), "Keep|Unknown|0"); });

    // A write that changes the file leaves a row of the old file alone: the next scan redoes it.
    const struct timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
    // The file is backdated before its row is stored, so the rewritten file's time surely differs
    // from the row's, even within the same millisecond.
    ASSERT_EQ(::utimensat(AT_FDCWD, dest.c_str(), old, 0), 0);
    with_db(store_row);
    ASSERT_TRUE(bed.transfer(rich, dest).ok);
    // The write changed the file, so the row no longer stands for it and keeps its stale values.
    with_db([&](kl::DbManager& db) { EXPECT_EQ(stored_artist(db), "Stale|Stale|0"); });
    EXPECT_EQ(probe(dest).tags["artist"], "Src Artist");
}

}  // namespace
