// The quarantine vault through kl-invoke on real folder trees: each link type, the move
// across volumes, listing, restore and clean-up, and the requests that must move nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "support/vault_support.h"

namespace {

namespace fs = std::filesystem;
using kltest::entry_kind;
using kltest::json;
using kltest::link_count;
using kltest::random_bytes;
using kltest::read_file;
using kltest::TempDir;
using kltest::VaultBed;

// Builds the place a file takes in the vault by appending the file's whole path, with its root
// dropped, under the vault folder. For example, vault /t/vault and file /t/lib/Album/a.mp3 give
// /t/vault/t/lib/Album/a.mp3.
fs::path mirror(const fs::path& vault, const fs::path& file) { return vault / file.relative_path(); }

// Uses lstat, so a symbolic link yields its own inode rather than its target's. Any failure to
// read the entry yields 0.
ino_t inode_of(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each case gets a fresh bed and runs one quarantine and one restore, checking the vault copy,
// what stands at the file's place, the listed record and the file's return under its first inode.
TEST(Quarantine, EachLinkTypeLeavesItsLinkAndRestoreBringsTheFileBack) {
    struct Case {
        std::optional<std::string> link_type;
        bool retained_exists;
        char left;  // what stands at the file's place while it is in the vault
    };
    // The letters are what entry_kind returns: '-' for nothing, 'f' for a regular file and 'l' for
    // a symbolic link. Only "Hardlink", "Symlink" and "Auto" with an existing retained file expect
    // a link.
    const Case cases[] = {
        {std::nullopt, true, '-'}, {"None", true, '-'},       {"Hardlink", true, 'f'}, {"Symlink", true, 'l'},
        {"Auto", true, 'f'},       {"hardlink", true, '-'},   // the type is matched exactly: no link, no error
        {"Symlink", false, '-'},                              // nothing to point to: quarantined all the same
    };
    for (const auto& c : cases) {
        // Labels any failure with the link type sent, or "(absent)" when none is sent, so the
        // failing case can be told apart.
        SCOPED_TRACE(c.link_type.value_or("(absent)") + (c.retained_exists ? "" : ", retained file missing"));
        VaultBed bed;
        // The two contents differ, so every check can tell the quarantined bytes from the kept
        // ones.
        const std::string original = random_bytes(70000, 1), kept = random_bytes(50000, 2);
        fs::path file = bed.add("Album/a.mp3", original);
        // When the retained file is meant to be missing, only its path is formed and nothing is
        // written there.
        fs::path survivor = c.retained_exists ? bed.add("Keep/a.mp3", kept) : bed.lib / "Keep/a.mp3";
        // Taken before the move, so both the vault copy and the restored file can be shown to be
        // this same inode.
        ino_t identity = inode_of(file);

        // The result carries either ok, holding the JSON answer, or err, holding the message.
        auto q = bed.quarantine(file, bed.vault, survivor, c.link_type);
        ASSERT_TRUE(q.ok) << q.err;
        // A successful quarantine answers with JSON null, not with an object.
        EXPECT_TRUE(q.ok->is_null());
        fs::path in_vault = mirror(bed.vault, file);
        EXPECT_TRUE(kltest::holds(in_vault, original));
        EXPECT_EQ(inode_of(in_vault), identity) << "one volume: renamed, not copied";
        EXPECT_EQ(entry_kind(file), c.left);
        // A hard link at the file's place shares the survivor's inode, so the survivor's link
        // count rises from 1 to 2.
        if (c.left == 'f') {
            EXPECT_EQ(inode_of(file), inode_of(survivor));
            EXPECT_EQ(link_count(survivor), 2u);
        }
        if (c.left == 'l') {
            // The link is relative: from Album it climbs one level and enters Keep, and reading
            // through it gives the kept bytes.
            EXPECT_EQ(fs::read_symlink(file), "../Keep/a.mp3");
            EXPECT_TRUE(kltest::holds(file, kept));
        }
        auto listed = bed.listing();
        ASSERT_EQ(listed.size(), 1u);
        // Comparing dumps requires the same keys with the same values. fileSize is the original's
        // byte count, 70000 here.
        EXPECT_EQ(listed[0].dump(), json({{"originalPath", file.string()}, {"quarantinedPath", in_vault.string()},
                                           {"fileName", "a.mp3"}, {"fileSize", original.size()}})
                                        .dump());

        // The restore is keyed by the original path alone.
        auto r = bed.restore(file);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(entry_kind(file), 'f');
        EXPECT_TRUE(kltest::holds(file, original));
        // The original inode returning shows the vault copy was renamed back, not copied.
        EXPECT_EQ(inode_of(file), identity);
        EXPECT_EQ(entry_kind(in_vault), '-');
        if (c.retained_exists) {
            EXPECT_TRUE(kltest::holds(survivor, kept));
            // A link count back at 1 shows the hard link at the place was replaced and the kept
            // file itself was left as it was.
            EXPECT_EQ(link_count(survivor), 1u);
        }
        EXPECT_TRUE(bed.listing().empty());
    }
}

// The survivor lives under /dev/shm, which is on another volume than the library, so "Auto" cannot
// make a hard link there.
TEST(Quarantine, AutoLeavesARelativeSymbolicLinkWhereAHardLinkCannotBeMade) {
    VaultBed bed;
    char tmpl[] = "/dev/shm/kltest-kept-XXXXXX";
    // mkdtemp fills in the XXXXXX suffix in place, so tmpl then names the folder it created.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    struct Cleanup {
        fs::path p;
        // The destructor removes the folder when the test leaves scope, including when an ASSERT
        // returns early.
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{tmpl};
    fs::path survivor = fs::path(tmpl) / "a.mp3";  // on another volume: no hard link reaches it
    kltest::write_file(survivor, "kept");
    fs::path file = bed.add("Album/a.mp3", random_bytes(2000, 14));
    ASSERT_TRUE(bed.quarantine(file, bed.vault, survivor, "Auto").ok);
    ASSERT_EQ(entry_kind(file), 'l');
    EXPECT_TRUE(fs::read_symlink(file).is_relative()) << fs::read_symlink(file);
    // Resolving both paths shows that the relative link reaches the survivor itself.
    EXPECT_EQ(fs::canonical(file), fs::canonical(survivor));
}

// Here the vault is on /dev/shm, so a rename cannot move the file and the code must copy it and
// then remove the source.
TEST(Quarantine, AcrossVolumesTheCopyKeepsBytesModeAndTimesAndComesBack) {
    VaultBed bed;
    ASSERT_TRUE(fs::is_directory("/dev/shm"));
    char tmpl[] = "/dev/shm/kltest-vault-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path vault = tmpl;
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{vault};
    struct stat lib_st, vault_st;
    ASSERT_EQ(::stat(bed.lib.c_str(), &lib_st), 0);
    ASSERT_EQ(::stat(vault.c_str(), &vault_st), 0);
    // Unless st_dev differs, the rename would succeed and the copy path would go untested.
    ASSERT_NE(lib_st.st_dev, vault_st.st_dev) << "/dev/shm is expected on another volume than the temporary folder";

    // 3 << 20 is 3 × 1048576 = 3145728 bytes.
    const std::string original = random_bytes(3 << 20, 3);
    fs::path file = bed.add("Album/b.flac", original);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const struct timespec times[2] = {{1600000000, 0}, {1600000123, 456000000}};
    // times[0] sets the access time and times[1] the modification time. Only the modification time
    // is checked later, down to nanoseconds.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    // The kept file is in the library, on the same volume as the original place, so "Auto" can
    // still make a hard link.
    auto q = bed.quarantine(file, vault, bed.add("Keep/b.flac", "kept"), "Auto");
    ASSERT_TRUE(q.ok) << q.err;
    fs::path in_vault = mirror(vault, file);
    struct stat st;
    ASSERT_EQ(::stat(in_vault.c_str(), &st), 0);
    EXPECT_TRUE(kltest::holds(in_vault, original));
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000123);
    EXPECT_EQ(st.st_mtim.tv_nsec, 456000000);
    EXPECT_EQ(entry_kind(file), 'f') << "Auto leaves a hard link to the kept file";
    EXPECT_TRUE(kltest::holds(file, "kept"));
    // Every entry in the vault folder must be the final file, so any temporary copy left beside it
    // fails here.
    for (const auto& e : fs::directory_iterator(in_vault.parent_path())) {
        EXPECT_EQ(e.path(), in_vault) << "no temporary file is left in the vault";
    }

    auto r = bed.restore(file);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_TRUE(kltest::holds(file, original));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000123);
    // A link count of 1 shows that the restored file is the copy brought back, not the hard link
    // to the kept file.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(entry_kind(in_vault), '-');
    // The kept file keeps its bytes after the link to it is replaced.
    EXPECT_TRUE(kltest::holds(bed.lib / "Keep/b.flac", "kept"));
}

// A name as long as the system allows (81 CJK characters and ".flac") crosses volumes
// both ways: the copy on its way has a short name of its own.
TEST(Quarantine, ANameAtTheLimitCrossesVolumesAndComesBack) {
    VaultBed bed;
    // OtherVolume supplies a folder on another volume. An empty path means none could be set up.
    kltest::OtherVolume vault;
    ASSERT_FALSE(vault.path.empty());
    const std::string bytes = random_bytes(50000, 19);
    fs::path file = bed.add("Album/" + kltest::cjk_name(81, ".flac"), bytes);
    // The move crosses volumes both ways, so the copy is made under the long name in each
    // direction.
    auto q = bed.quarantine(file, vault.path, bed.add("Keep/k.flac", "kept"), "Hardlink");
    ASSERT_TRUE(q.ok) << q.err;
    EXPECT_TRUE(kltest::holds(mirror(vault.path, file), bytes));
    auto r = bed.restore(file);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(kltest::holds(file, bytes));
    // The restored file stands alone and is not linked to the kept file.
    EXPECT_EQ(link_count(file), 1u);
}

TEST(Quarantine, PathsAreNormalisedAndMayNotLeaveTheVault) {
    VaultBed bed;
    const std::string bytes = random_bytes(4000, 4);
    fs::path file = bed.add("Album/a.mp3", bytes);

    // ".." kept as components would climb out of the vault; the normal path lands inside.
    std::string climbing = file.parent_path().string();
    // Adds one ".." per component of the file's path, root included, so the climb reaches the root
    // before the absolute path is appended. For example, /t/lib/Album/a.mp3 has five components:
    // "/", "t", "lib", "Album" and "a.mp3".
    for (auto it = file.begin(); it != file.end(); ++it) climbing += "/..";
    climbing += file.string();
    // The vault is also given in a roundabout form with a trailing slash. After normalising it
    // must equal bed.vault, where the copy is then found.
    auto q = bed.quarantine(climbing, bed.dir / "x/../vault/");
    ASSERT_TRUE(q.ok) << q.err;
    EXPECT_TRUE(kltest::holds(mirror(bed.vault, file), bytes));
    auto listed = bed.listing();
    ASSERT_EQ(listed.size(), 1u);
    // The record holds the normal form of the path, not the climbing string that was sent.
    EXPECT_EQ(listed[0]["originalPath"], file.string());
    ASSERT_TRUE(bed.restore(file).ok);
    EXPECT_TRUE(kltest::holds(file, bytes));
}

// Each case sends a request that must fail, and afterwards the file, the kept file, the listing
// and the elsewhere folder must be as they were.
TEST(Quarantine, RefusedRequestsMoveNothing) {
    struct Case {
        const char* what;
        std::function<fs::path(VaultBed&, const fs::path& file)> vault;  // sets up and names the vault folder
        std::function<fs::path(VaultBed&, const fs::path& file)> target;  // the filePath sent
        std::string error;  // the expected start of the error; the path follows
    };
    const Case cases[] = {
        {"missing file", [](VaultBed& b, const fs::path&) { return b.vault; },
         [](VaultBed& b, const fs::path&) { return b.lib / "none.mp3"; }, "Source file does not exist: "},
        {"a folder", [](VaultBed& b, const fs::path&) { return b.vault; },
         [](VaultBed& b, const fs::path&) { return b.lib / "Album"; }, "Source file is not a regular file: "},
        {"the root as vault: the file itself", [](VaultBed&, const fs::path&) { return fs::path("/"); },
         [](VaultBed&, const fs::path& f) { return f; }, "Cannot quarantine a file onto itself: "},
        {"a linked folder in the vault leading back to the library",
         [](VaultBed& b, const fs::path& f) {
             fs::create_directories(b.vault);
             // The first component after the root, for example "t" in /t/lib/..., is linked inside
             // the vault back to "/". The mirror path then resolves through the link to the file
             // itself.
             fs::create_directory_symlink("/", b.vault / *std::next(f.begin()));
             return b.vault;
         },
         [](VaultBed&, const fs::path& f) { return f; }, "Quarantine path lies outside the vault folder: "},
        {"a linked folder in the vault leading elsewhere",
         [](VaultBed& b, const fs::path& f) {
             // Creates the vault folders above the Album mirror, so the link at 212 can stand in
             // Album's place.
             fs::create_directories(b.vault / f.parent_path().relative_path().parent_path());
             fs::create_directories(b.dir / "elsewhere");
             // The mirror of Album becomes a link to dir/elsewhere, so a copy would land in
             // dir/elsewhere/a.mp3, which is checked at 232.
             fs::create_directory_symlink(b.dir / "elsewhere", b.vault / f.parent_path().relative_path());
             return b.vault;
         },
         [](VaultBed&, const fs::path& f) { return f; }, "Quarantine path lies outside the vault folder: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VaultBed bed;
        const std::string bytes = random_bytes(5000, 5);
        fs::path file = bed.add("Album/a.mp3", bytes);
        fs::path keep = bed.add("Keep/a.mp3", "kept");
        fs::path vault = c.vault(bed, file);
        fs::path sent = c.target(bed, file);
        auto q = bed.quarantine(sent, vault, keep, "Hardlink");
        EXPECT_FALSE(q.ok);
        // rfind with position 0 returns 0 only when err begins with the expected text.
        EXPECT_EQ(q.err.rfind(c.error, 0), 0u) << q.err;
        EXPECT_TRUE(kltest::holds(file, bytes));
        EXPECT_EQ(link_count(file), 1u) << "no link was made in its place";
        EXPECT_TRUE(kltest::holds(keep, "kept"));
        EXPECT_TRUE(bed.listing().empty());
        // This check runs for every case. In the cases that build no elsewhere folder, it holds
        // trivially.
        EXPECT_FALSE(fs::exists(bed.dir / "elsewhere" / "a.mp3"));
    }
}

TEST(Quarantine, AnEarlierCopyInTheVaultIsNeverLeftUnlisted) {
    VaultBed bed;
    const std::string first = random_bytes(6000, 6), second = random_bytes(7000, 7);
    fs::path file = bed.add("Album/a.mp3", first);
    ASSERT_TRUE(bed.quarantine(file, bed.vault).ok);
    // Writes new bytes at the same path after the first file has moved to the vault.
    kltest::write_file(file, second);  // the same place holds another file later
    fs::path earlier = mirror(bed.vault, file);

    // While the earlier copy is in the vault, its record stays and the new file stays put.
    auto q = bed.quarantine(file, bed.vault);
    // The refusal names the earlier copy's vault path, and the new file stays at its place.
    EXPECT_EQ(q.err, "A file quarantined earlier from this path is still in the vault: " + earlier.string());
    EXPECT_TRUE(kltest::holds(file, second));
    auto listed = bed.listing();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["quarantinedPath"], earlier.string());

    // A vault file no record lists any more is not replaced: the new one goes beside it.
    fs::rename(earlier, bed.dir / "aside.mp3");
    ASSERT_TRUE(bed.run("clear_quarantine_database_records", json::object()).ok);
    fs::rename(bed.dir / "aside.mp3", earlier);
    ASSERT_TRUE(bed.quarantine(file, bed.vault).ok);
    // The new copy is stored under a numbered name beside the unlisted one and does not replace
    // it.
    fs::path later = earlier.parent_path() / "a (2).mp3";
    EXPECT_TRUE(kltest::holds(earlier, first));
    EXPECT_TRUE(kltest::holds(later, second));
    listed = bed.listing();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["quarantinedPath"], later.string());
    // fileName keeps the original name even though the vault copy is stored as "a (2).mp3".
    EXPECT_EQ(listed[0]["fileName"], "a.mp3");

    // The restore brings back the listed copy only. The unlisted earlier copy stays in the vault.
    ASSERT_TRUE(bed.restore(file).ok);
    EXPECT_TRUE(kltest::holds(file, second));
    EXPECT_TRUE(kltest::holds(earlier, first));
}

// The link a quarantine leaves is not a copy of the file: offered again (a rescan lists
// it like any file), it is refused, and the quarantined file stays listed and comes back.
TEST(Quarantine, TheLinkLeftBehindIsNeverQuarantinedAgain) {
    for (const char* link : {"Hardlink", "Symlink", "Auto"}) {
        SCOPED_TRACE(link);
        VaultBed bed;
        const std::string original = random_bytes(9000, 15), kept = random_bytes(8000, 16);
        fs::path file = bed.add("Album/a.flac", original);
        fs::path keep = bed.add("Keep/a.flac", kept);
        ASSERT_TRUE(bed.quarantine(file, bed.vault, keep, link).ok);

        // The second request offers the link left by the first quarantine, in place of a file.
        auto again = bed.quarantine(file, bed.vault, keep, link);
        EXPECT_EQ(again.err, "The file is the link left for a quarantined file, which can be restored from the vault: " +
                                 file.string());
        EXPECT_TRUE(kltest::holds(keep, kept));
        auto listed = bed.listing();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["quarantinedPath"], mirror(bed.vault, file).string());
        // The vault folder still holds exactly one entry, so no second copy was added.
        EXPECT_EQ(std::distance(fs::directory_iterator(mirror(bed.vault, file).parent_path()), fs::directory_iterator()), 1);

        ASSERT_TRUE(bed.restore(file).ok);
        EXPECT_TRUE(kltest::holds(file, original));
        EXPECT_TRUE(kltest::holds(keep, kept));
        // Back at 1, so no hard link to the kept file remains after the restore.
        EXPECT_EQ(link_count(keep), 1u);
    }
}

// A rescan meets the kept file under two names, its own and the link's: it lists the kept
// one, whichever the walk reaches first; the link's name only when the kept one is not
// among the folders scanned.
TEST(Quarantine, ARescanListsTheKeptFileNotTheLinkLeftForIt) {
    VaultBed bed;
    const std::string kept = random_bytes(40000, 17);
    fs::path file = bed.add("Album/a.flac", random_bytes(41000, 18));
    fs::path keep = bed.add("Keep/a.flac", kept);
    // This file has the same bytes as the kept file but is a separate inode.
    fs::path copy = bed.add("Other/a.flac", kept);
    ASSERT_TRUE(bed.quarantine(file, bed.vault, keep, "Hardlink").ok);
    ASSERT_EQ(link_count(keep), 2u);

    // Runs a quick scan over the given folders and returns the set of filePath values listed. A
    // failed run yields an empty set.
    auto scanned = [&](const std::vector<fs::path>& folders) {
        json dirs = json::array();
        for (const auto& f : folders) dirs.push_back(f.string());
        auto r = bed.run("start_scan", json{{"directories", dirs}, {"settings", json::parse(kltest::kDefaultScanSettings)},
                                            {"quickScan", true}, {"deepScan", false}, {"aiScan", false}});
        std::set<std::string> paths;
        if (r.ok) {
            for (const auto& f : (*r.ok)["scannedFiles"]) paths.insert(f["filePath"]);
        }
        return paths;
    };
    // The link's folder first: the walk meets the link before the kept file.
    EXPECT_EQ(scanned({bed.lib / "Album", bed.lib / "Keep", bed.lib / "Other"}),
              (std::set<std::string>{keep.string(), copy.string()}));
    // When Keep is not scanned, the link's own name is listed in place of the kept file.
    EXPECT_EQ(scanned({bed.lib / "Album", bed.lib / "Other"}), (std::set<std::string>{file.string(), copy.string()}));
}

TEST(Quarantine, AVaultPathThatIsTheFileThroughAMountIsRefused) {
    VaultBed bed;
    const std::string bytes = random_bytes(9000, 8);
    fs::path file = bed.add("Album/a.mp3", bytes);
    // view is the vault folder the file would be moved into. Bind-mounting Album there makes the
    // mirror path name the very same file.
    fs::path view = mirror(bed.vault, file).parent_path();
    fs::create_directories(view);
    // A bind mount needs privileges the test may not have. Without them the test is skipped rather
    // than failed.
    if (::mount(file.parent_path().c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts are refused here: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path p;
        // MNT_DETACH detaches the mount at scope exit even if something still uses it.
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{view};
    // The vault path is the same file under another mount: a rename gives EXDEV, and a copy
    // "into the vault" would write the file over itself and then delete it.
    auto q = bed.quarantine(file, bed.vault);
    EXPECT_EQ(q.err, "Cannot quarantine a file onto itself: " + file.string());
    // The file keeps its bytes and no record is added.
    EXPECT_TRUE(kltest::holds(file, bytes));
    EXPECT_TRUE(bed.listing().empty());
}

TEST(Restore, OnlyWhatTheQuarantineLeftIsReplaced) {
    using Put = std::function<void(const fs::path& place, const fs::path& keep, const fs::path& in_vault)>;
    // The place's content replaced in one step, as a tag writer or a copy tool does it.
    auto replace_with = [](const fs::path& place, const std::string& bytes) {
        kltest::write_file(place.string() + ".new", bytes);
        // The rename puts a new inode holding these bytes at the place, so no hard link remains
        // there.
        fs::rename(place.string() + ".new", place);
    };
    struct Case {
        const char* what;
        std::optional<std::string> link;  // left by the quarantine
        Put put;
        bool restored;
    };
    // In each case, restored says whether the thing put at the place may be replaced by the vault
    // file. When it may not, the restore must fail and leave everything.
    const Case cases[] = {
        {"the user's own new file", {}, [](auto& p, auto&, auto&) { kltest::write_file(p, "mine"); }, false},
        {"a folder", {}, [](auto& p, auto&, auto&) { fs::create_directory(p); }, false},
        {"a link whose target is gone", {}, [](auto& p, auto&, auto&) { fs::create_symlink("gone.mp3", p); }, true},
        {"a hard link of the kept file", {}, [](auto& p, auto& k, auto&) { fs::create_hard_link(k, p); }, true},
        {"a link to the kept file", {}, [](auto& p, auto& k, auto&) { fs::create_symlink(k, p); }, true},
        {"a copy of the file coming back (it was in both places)", {},
         [](auto& p, auto&, auto& v) { fs::copy_file(v, p); }, true},
        {"the kept file's bytes where its link was", "Hardlink",
         [&](auto& p, auto& k, auto&) { replace_with(p, kltest::read_file(k)); }, true},
        {"the user's own file where the link was", "Hardlink", [&](auto& p, auto&, auto&) { replace_with(p, "mine"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VaultBed bed;
        const std::string bytes = random_bytes(8000, 9);
        fs::path file = bed.add("Album/a.mp3", bytes);
        fs::path keep = bed.add("Keep/a.mp3", "kept");
        ASSERT_TRUE(bed.quarantine(file, bed.vault, keep, c.link).ok);
        // put runs after the quarantine, on the place the file left, with the kept file and the
        // vault copy at hand.
        c.put(file, keep, mirror(bed.vault, file));

        auto r = bed.restore(file);
        fs::path in_vault = mirror(bed.vault, file);
        if (c.restored) {
            ASSERT_TRUE(r.ok) << r.err;
            EXPECT_TRUE(kltest::holds(file, bytes));
            EXPECT_TRUE(bed.listing().empty());
        } else {
            // A refused restore keeps the vault copy and its record.
            EXPECT_EQ(r.err, "A file already exists at the original location: " + file.string());
            EXPECT_TRUE(kltest::holds(in_vault, bytes));
            EXPECT_EQ(bed.listing().size(), 1u);
            // Only a regular file has content to check. In the folder case this check is skipped.
            if (entry_kind(file) == 'f') {
                EXPECT_TRUE(kltest::holds(file, "mine"));
            }
        }
        // The kept file is untouched in every case.
        EXPECT_TRUE(kltest::holds(keep, "kept"));
    }
}

TEST(Restore, MissingRecordsAndVaultFilesAndFoldersGoneMeanwhile) {
    VaultBed bed;
    EXPECT_TRUE(bed.listing().empty());
    const std::string a = random_bytes(3000, 10), b = random_bytes(3100, 11);
    fs::path fa = bed.add("Album/a.mp3", a);
    fs::path fb = bed.add("Other/b.mp3", b);
    ASSERT_TRUE(bed.quarantine(fa, bed.vault).ok);
    ASSERT_TRUE(bed.quarantine(fb, bed.vault).ok);

    std::string upper = fa.string();
    upper.back() = '3';
    // Turns "a.mp3" into "a.Mp3". The last character is already '3', and the one three from the
    // end, 'm', becomes 'M'.
    upper[upper.size() - 3] = 'M';  // a.Mp3: the lookup is exact
    EXPECT_EQ(bed.restore(upper).err, "File record not found in quarantine vault database");

    // The whole Album folder is removed, so the restore must recreate it before putting the file
    // back.
    fs::remove_all(bed.lib / "Album");  // the original folder is recreated
    ASSERT_TRUE(bed.restore(fa).ok);
    EXPECT_TRUE(kltest::holds(fa, a));
    // The record goes with a successful restore, so a second restore finds none.
    EXPECT_EQ(bed.restore(fa).err, "File record not found in quarantine vault database");

    fs::path vb = mirror(bed.vault, fb);
    fs::remove(vb);  // deleted by hand
    auto listed = bed.listing();
    ASSERT_EQ(listed.size(), 1u);
    // A record whose vault file is gone is still listed, with fileSize reported as 0.
    EXPECT_EQ(listed[0]["fileSize"], 0);
    EXPECT_EQ(bed.restore(fb).err, "Quarantined file not found: " + vb.string());
    // The clear step drops the record whose vault file is gone, leaving the listing empty.
    auto c = bed.run("clear_quarantine_database_records", json::object());
    ASSERT_TRUE(c.ok) << c.err;
    EXPECT_TRUE(bed.listing().empty());
}

TEST(CleanUp, AVaultThatCannotBeReachedKeepsItsRecords) {
    VaultBed bed;
    const std::string a = random_bytes(3000, 12), b = random_bytes(3000, 13);
    fs::path fa = bed.add("Album/a.mp3", a);
    fs::path fb = bed.add("Album/b.mp3", b);
    ASSERT_TRUE(bed.quarantine(fa, bed.vault).ok);
    ASSERT_TRUE(bed.quarantine(fb, bed.vault).ok);

    // The drive is unplugged: the whole vault folder is gone from view.
    fs::rename(bed.vault, bed.dir / "unplugged");
    ASSERT_TRUE(bed.run("clear_quarantine_database_records", json::object()).ok);
    EXPECT_EQ(bed.listing().size(), 2u);

    // Plugged in again, with one file deleted by hand: only that record goes.
    fs::rename(bed.dir / "unplugged", bed.vault);
    fs::remove(mirror(bed.vault, fa));
    // Once the vault is back, only the record whose file was deleted is dropped.
    ASSERT_TRUE(bed.run("clear_quarantine_database_records", json::object()).ok);
    auto listed = bed.listing();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["originalPath"], fb.string());
    // The remaining record still restores its file.
    ASSERT_TRUE(bed.restore(fb).ok);
    EXPECT_TRUE(kltest::holds(fb, b));
}

TEST(VaultCommands, ArgumentsFollowTheCommandTable) {
    VaultBed bed;
    fs::path file = bed.add("a.mp3", "x");
    // Leaving out sourceDir is refused, with a message naming the missing key and the command.
    auto missing = bed.run("quarantine_file", json{{"filePath", file.string()}, {"quarantineDir", bed.vault.string()}});
    EXPECT_EQ(missing.err,
              "invalid args `sourceDir` for command `quarantine_file`: command quarantine_file missing required key sourceDir");
    // An empty sourceDir and null optional fields are accepted. With no link type, nothing is left
    // at the file's place.
    auto nulls = bed.run("quarantine_file", json{{"filePath", file.string()}, {"quarantineDir", bed.vault.string()},
                                                 {"sourceDir", ""}, {"originalRetainedPath", nullptr}, {"linkType", nullptr}});
    EXPECT_TRUE(nulls.ok) << nulls.err;
    EXPECT_EQ(entry_kind(file), '-');
    // A number in place of the originalPath string is refused with the invalid-args prefix.
    auto typed = bed.run("restore_quarantined_file", json{{"originalPath", 5}});
    EXPECT_EQ(typed.err.rfind("invalid args `originalPath` for command `restore_quarantined_file`: ", 0), 0u) << typed.err;
}

}  // namespace
