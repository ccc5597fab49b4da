// Folder export through kl-invoke: the three structure modes, vault copies in place of
// what the quarantine left, progress events, and the roots and files it must not touch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "support/vault_support.h"
#include "api/vault_codecs.h"
#include "vault/export.h"

namespace {

namespace fs = std::filesystem;
using kltest::entry_kind;
using kltest::json;
using kltest::link_count;
using kltest::random_bytes;
using kltest::read_file;
using kltest::VaultBed;

// The mode string is passed as given, so unknown, empty and wrongly cased names reach the command
// unchanged.
kltest::Reply export_dir(const VaultBed& bed, const fs::path& source, const fs::path& target, const std::string& mode) {
    return bed.run("export_directory",
                   json{{"sourceDir", source.string()}, {"targetDir", target.string()}, {"structureMode", mode}});
}

// A short stand-in for a file's content: its size and a hash.
std::string digest(const std::string& bytes) {
    // Size plus std::hash keeps a failing tree comparison short even with random binary content.
    return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
}

// Every regular file below `root` with the digest of its content, by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        // is_regular_file follows links, so links are excluded explicitly; pipes and folders are
        // left out too, and keys are relative to root.
        if (e.is_regular_file() && !e.is_symlink()) out[fs::relative(e.path(), root).string()] = digest(read_file(e.path()));
    }
    return out;
}

TEST(Export, EveryModeCopiesTheTreeWithVaultCopiesInPlace) {
    VaultBed bed;
    fs::path music = bed.lib / "Music";
    const std::string a = random_bytes(5000, 21), cover = "not audio", b = random_bytes(6000, 22);
    const std::string hard = random_bytes(4000, 23), soft = random_bytes(4100, 24), gone = random_bytes(4200, 25);
    const std::string deleted = random_bytes(4300, 26), kept = random_bytes(3000, 27), later = "a later file";
    const std::string replaced = random_bytes(4400, 30), mine = "the user's new file";
    kltest::write_file(music / "Album/a.mp3", a);
    kltest::write_file(music / "Album/cover.jpg", cover);
    kltest::write_file(music / "Sub/Deep/b.flac", b);
    kltest::write_file(music / "Keep/k.mp3", kept);
    fs::create_directories(music / "Empty");
    ASSERT_EQ(::mkfifo((music / "Album/pipe.mp3").c_str(), 0600), 0);  // would block a copy for ever
    for (auto [name, bytes] : {std::pair{"hard.mp3", hard}, {"soft.mp3", soft}, {"gone.mp3", gone}, {"deleted.mp3", deleted},
                               {"replaced.mp3", replaced}}) {
        kltest::write_file(music / "Album" / name, bytes);
    }
    // k.mp3 is retained and a hard link is left at hard.mp3; the expected tree shows that export
    // writes the vault copy's bytes there, not k.mp3's.
    ASSERT_TRUE(bed.quarantine(music / "Album/hard.mp3", bed.vault, music / "Keep/k.mp3", "Hardlink").ok);
    // This leaves a symbolic link at soft.mp3, which the export skips entirely.
    ASSERT_TRUE(bed.quarantine(music / "Album/soft.mp3", bed.vault, music / "Keep/k.mp3", "Symlink").ok);
    // Nothing is left at gone.mp3, and the expected tree has no gone.mp3: a vault copy is not
    // brought back where no entry remains.
    ASSERT_TRUE(bed.quarantine(music / "Album/gone.mp3", bed.vault).ok);
    ASSERT_TRUE(bed.quarantine(music / "Album/deleted.mp3", bed.vault).ok);
    fs::remove(bed.vault / (music / "Album/deleted.mp3").relative_path());  // the vault copy deleted by hand
    kltest::write_file(music / "Album/deleted.mp3", later);                  // and a file standing there now
    // Here the user's file later takes the place, and the export takes it as it is rather than the
    // vault copy.
    ASSERT_TRUE(bed.quarantine(music / "Album/replaced.mp3", bed.vault).ok);
    kltest::write_file(music / "Album/replaced.mp3", mine);  // no link was left: the user's own file, as it is

    // Seven files in all, the total the progress events must report; the pipe and the symbolic
    // link are not counted.
    const std::map<std::string, std::string> expected = {
        {"Album/a.mp3", a},       {"Album/cover.jpg", cover},       {"Sub/Deep/b.flac", b},
        {"Keep/k.mp3", kept},     {"Album/hard.mp3", hard},         {"Album/deleted.mp3", later},
        {"Album/replaced.mp3", mine}};
    struct Case {
        std::string mode;
        fs::path root;  // below the target
    };
    // full mirrors the source's whole path below the target, immediate keeps only its last folder,
    // and flat uses the target itself. "FULL" and "" are not recognised and give the same root as
    // flat.
    const Case cases[] = {{"full", music.relative_path()}, {"immediate", "Music"}, {"flat", ""}, {"FULL", ""}, {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE("mode \"" + c.mode + "\"");
        fs::path target = bed.dir / ("out-" + c.mode);
        auto r = export_dir(bed, music, target, c.mode);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_TRUE(r.ok->is_null());
        fs::path root = target / c.root;
        std::map<std::string, std::string> below_root;
        // The expected keys are prefixed with each mode's root, so one map serves every case.
        for (const auto& [k, v] : expected) below_root[(c.root / k).string()] = digest(v);
        EXPECT_EQ(tree(target), below_root);
        EXPECT_FALSE(fs::exists(root / "Empty")) << "folders without files are not made";
        EXPECT_EQ(entry_kind(root / "Album/soft.mp3"), '-') << "a symbolic link is not exported";

        // The first event is scanning and the last is complete. Between them there is one copying
        // event per file, reporting the count before its copy: event 1 has 0 and event 7 has 6.
        ASSERT_GE(r.events.size(), 3u);
        EXPECT_EQ(r.events.front()["payload"],
                  json::parse(R"({"filesCopied":0,"totalFiles":0,"currentFile":"Scanning directory...","phase":"scanning"})"));
        EXPECT_EQ(r.events.back()["payload"],
                  json::parse(R"({"filesCopied":7,"totalFiles":7,"currentFile":"Export finished successfully!","phase":"complete"})"));
        std::set<std::string> shown;
        for (size_t i = 1; i + 1 < r.events.size(); ++i) {
            const auto& p = r.events[i]["payload"];
            EXPECT_EQ(r.events[i]["event"], "export-progress");
            EXPECT_EQ(p["phase"], "copying");
            EXPECT_EQ(p["filesCopied"], i - 1);
            EXPECT_EQ(p["totalFiles"], 7);
            // currentFile is the bare file name, not the relative path.
            shown.insert(p["currentFile"]);
        }
        EXPECT_EQ(shown, (std::set<std::string>{"a.mp3", "cover.jpg", "b.flac", "k.mp3", "hard.mp3", "deleted.mp3",
                                                "replaced.mp3"}));
    }
}

TEST(Export, AnEmptySourceGivesTheRootAndTwoEvents) {
    VaultBed bed;
    fs::create_directories(bed.lib / "Empty");
    // With no files the root folder is still made, and only the scanning and complete events are
    // sent.
    auto r = export_dir(bed, bed.lib / "Empty", bed.dir / "out", "immediate");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(fs::is_directory(bed.dir / "out/Empty"));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1]["payload"],
              json::parse(R"({"filesCopied":0,"totalFiles":0,"currentFile":"Export finished successfully!","phase":"complete"})"));
}

TEST(Export, ANameThatIsNotUtf8IsCopiedByItsBytesAndShownRepaired) {
    VaultBed bed;
    const std::string name = "caf\xE9.mp3";  // Latin-1, as an old tree may hold
    kltest::write_file(bed.lib / "Music" / name, "bytes");
    auto r = export_dir(bed, bed.lib / "Music", bed.dir / "out", "flat");
    ASSERT_TRUE(r.ok) << r.err;
    // The copy is named by the raw bytes, while the event's name has the invalid byte replaced so
    // the JSON stays valid UTF-8.
    EXPECT_TRUE(kltest::holds(bed.dir / "out" / name, "bytes"));
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[1]["payload"]["currentFile"], "caf\xEF\xBF\xBD.mp3");
}

TEST(Export, RootsInsideTheSourceOrOutsideTheTargetAreRefused) {
    VaultBed bed;
    kltest::write_file(bed.lib / "Music/a.mp3", "a");
    fs::create_directories(bed.dir / "elsewhere");
    fs::create_directories(bed.dir / "out");
    // out/Music is a link, so immediate mode's root would lead elsewhere and is refused as outside
    // the target.
    fs::create_directory_symlink(bed.dir / "elsewhere", bed.dir / "out/Music");
    // This link resolves to the library folder, so it is caught as a source only after links are
    // resolved.
    fs::create_directory_symlink(bed.lib / "Music", bed.dir / "linked-source");
    struct Case {
        fs::path source, target;
        std::string mode, error;
    };
    // A target equal to the source counts as inside it, and a file or missing path is not a
    // source; messages are matched by prefix because a path follows them.
    const Case cases[] = {
        {bed.lib / "Music", bed.lib / "Music/backup", "flat", "Export folder lies inside the source folder: "},
        {bed.lib / "Music", bed.lib / "Music", "immediate", "Export folder lies inside the source folder: "},
        {bed.dir / "linked-source", bed.lib / "Music", "flat", "Export folder lies inside the source folder: "},
        {bed.lib / "Music", bed.dir / "out", "immediate", "Export folder lies outside the target folder: "},
        {bed.lib / "none", bed.dir / "out2", "flat", "Source directory does not exist or is not a folder"},
        {bed.lib / "Music/a.mp3", bed.dir / "out2", "flat", "Source directory does not exist or is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.string() + " to " + c.target.string() + " " + c.mode);
        auto r = export_dir(bed, c.source, c.target, c.mode);
        // rfind at position 0 is a starts-with test, and a refused run must send no events at all.
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
        EXPECT_TRUE(r.events.empty());
    }
    // Only a.mp3 is found under the library, so no refused run wrote into it.
    EXPECT_EQ(tree(bed.lib).size(), 1u) << "nothing was copied into the source";
    EXPECT_TRUE(fs::is_empty(bed.dir / "elsewhere"));
    EXPECT_FALSE(fs::exists(bed.dir / "out2"));

    // ".." in the source are resolved before its path is mirrored below the target.
    auto r = export_dir(bed, bed.lib / "Music/../Music", bed.dir / "out3", "full");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(kltest::holds(bed.dir / "out3" / (bed.lib / "Music/a.mp3").relative_path(), "a"));
}

TEST(Export, AFileAlreadyAtTheDestinationIsReplacedNotWrittenThrough) {
    VaultBed bed;
    const std::string fresh = random_bytes(9000, 28), kept = random_bytes(9500, 29);
    kltest::write_file(bed.lib / "Music/a.mp3", fresh);
    fs::path survivor = bed.add("Keep/a.mp3", kept);
    fs::create_directories(bed.dir / "out/Music");
    // The destination is a hard link to a library file, so writing into it would change survivor.
    fs::create_hard_link(survivor, bed.dir / "out/Music/a.mp3");  // an earlier export made with links

    auto r = export_dir(bed, bed.lib / "Music", bed.dir / "out", "immediate");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(kltest::holds(bed.dir / "out/Music/a.mp3", fresh));
    EXPECT_TRUE(kltest::holds(survivor, kept));
    // A link count of 1 shows the destination entry was replaced by a new file rather than opened
    // and overwritten.
    EXPECT_EQ(link_count(survivor), 1u);
}

// Links in the target are never followed: a folder that is a link, into the source or
// elsewhere, stops the files bound for it, which are counted; the others are exported.
TEST(Export, NothingIsWrittenThroughALinkInTheTarget) {
    VaultBed bed;
    fs::path music = bed.lib / "Music";
    const std::string rock = random_bytes(5000, 31), pop = random_bytes(5100, 32), jazz = random_bytes(5200, 33);
    kltest::write_file(music / "Rock/01.mp3", rock);
    kltest::write_file(music / "Pop/01.mp3", pop);
    kltest::write_file(music / "Jazz/Live/02.mp3", jazz);
    fs::path out = bed.dir / "out";
    fs::create_directories(out / "Jazz");
    fs::create_directories(bed.dir / "elsewhere");
    // In flat mode, Rock/01.mp3 would go through this link into the source and Jazz/Live/02.mp3
    // through the next one; only Pop is free.
    fs::create_directory_symlink(music / "Pop", out / "Rock");
    fs::create_directory_symlink(bed.dir / "elsewhere", out / "Jazz/Live");

    auto r = export_dir(bed, music, out, "flat");
    const std::string first = "2 of 3 files could not be exported. The first: Failed to create subfolder: a link stands "
                              "where a folder must be: ";
    EXPECT_EQ(r.err.rfind(first, 0), 0u) << r.err;
    EXPECT_TRUE(kltest::holds(music / "Pop/01.mp3", pop)) << "the source was written through the link";
    EXPECT_TRUE(kltest::holds(out / "Pop/01.mp3", pop));
    EXPECT_TRUE(fs::is_empty(bed.dir / "elsewhere"));
    EXPECT_EQ(tree(music).size(), 3u);
    // With failures there is no complete event, and the reply is an error.
    EXPECT_EQ(r.events.back()["payload"]["phase"], "copying") << "no complete event after failures";
}

// Names as long as the system allows are exported; a file that cannot be copied (a file
// of the target's stands where its folder must be) is passed over and counted.
TEST(Export, GoesOnPastAFileItCannotCopy) {
    VaultBed bed;
    fs::path music = bed.lib / "Music";
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 18; ++i) {
        // 80 three-byte characters plus a name such as "10.flac" come to 240 + 7 = 247 bytes; the
        // last three names are short.
        std::string name = i < 15 ? kltest::cjk_name(80, std::to_string(10 + i) + ".flac") : "short " + std::to_string(i) + ".flac";
        std::string bytes = random_bytes(3000 + i, 40 + i);
        kltest::write_file(music / "Album" / name, bytes);
        expected["Album/" + name] = digest(bytes);
    }
    kltest::write_file(music / "Blocked/x.flac", "cannot go");
    fs::path out = bed.dir / "out";
    // A regular file named Blocked stands where x.flac's folder must be made.
    kltest::write_file(out / "Blocked", "a file of the target's");

    auto r = export_dir(bed, music, out, "flat");
    // 19 counts the 18 album files plus x.flac; the message names the blocking target path, then
    // the source file in parentheses.
    EXPECT_EQ(r.err, "1 of 19 files could not be exported. The first: Failed to create subfolder: Not a directory: " +
                         (out / "Blocked").string() + " (" + (music / "Blocked/x.flac").string() + ")");
    // The target's own file is left with its content, and everything else was still copied.
    expected["Blocked"] = digest("a file of the target's");
    EXPECT_EQ(tree(out), expected);
}

// A sparse file stays sparse, and its bytes are the source's.
TEST(Export, HolesStayHoles) {
    VaultBed bed;
    fs::path music = bed.lib / "Music";
    fs::path file = music / "image.iso";
    kltest::write_file(file, "start");
    const off_t size = off_t{64} << 20;
    ASSERT_EQ(::truncate(file.c_str(), size), 0);
    {
        int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Writing only the last three bytes leaves a 64 MiB hole between "start" and "end".
        ASSERT_EQ(::pwrite(fd, "end", 3, size - 3), 3);
        ::close(fd);
    }
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // st_blocks counts 512-byte units; if the allocation reaches the size, holes are not kept and
    // the check below would mean nothing.
    if (st.st_blocks * 512 >= size) GTEST_SKIP() << "the temporary folder's file system keeps no holes";

    auto r = export_dir(bed, music, bed.dir / "out", "flat");
    ASSERT_TRUE(r.ok) << r.err;
    fs::path copy = bed.dir / "out/image.iso";
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    // Under 1 MiB allocated for a 64 MiB copy shows the holes were kept.
    EXPECT_LT(st.st_blocks * 512, off_t{1} << 20) << "the holes were filled";
    EXPECT_EQ(read_file(copy), read_file(file));
}

TEST(Export, ProgressAndListingKeysInTheirOrder) {
    // Fields come out in a fixed order, not sorted.
    EXPECT_EQ(kl::export_progress_json({3, 9, "b.mp3", kl::ExportPhase::Copying}),
              R"({"filesCopied":3,"totalFiles":9,"currentFile":"b.mp3","phase":"copying"})");
    // Each entry is the stored path triple followed by the size, and an empty list prints as [].
    EXPECT_EQ(kl::quarantined_files_json({{{"/m/a.mp3", "/v/m/a.mp3", "a.mp3"}, 12}}),
              R"([{"originalPath":"/m/a.mp3","quarantinedPath":"/v/m/a.mp3","fileName":"a.mp3","fileSize":12}])");
    EXPECT_EQ(kl::quarantined_files_json({}), "[]");
}

TEST(Export, RootOfEachMode) {
    struct Case {
        const char *source, *mode, *root;
    };
    // For the root "/", full and immediate both give the target itself. The capitalised
    // "Immediate" is not recognised and gives the flat root.
    const Case cases[] = {
        {"/m/Rock", "full", "/out/m/Rock"}, {"/m/Rock", "immediate", "/out/Rock"}, {"/", "immediate", "/out"},
        {"/", "full", "/out"},              {"/m/Rock", "flat", "/out"},           {"/m/Rock", "Immediate", "/out"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kl::export_root(c.source, "/out", kl::structure_mode_named(c.mode)), fs::path(c.root)) << c.source << " " << c.mode;
    }
}

}  // namespace
