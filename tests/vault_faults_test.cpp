// The vault under faults: a database that refuses writes, folders the user may not write,
// full disks, and a process killed between the steps of a move. After each, every file is
// in the library or in the vault and recorded, and a restore brings it back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "base/atomic_file.h"
#include "base/sqlite_util.h"
#include "store/database.h"
#include "support/audio_fixtures.h"
#include "support/vault_support.h"
#include "vault/quarantine.h"
#include "vault/restore.h"

namespace {

namespace fs = std::filesystem;
using kltest::entry_kind;
using kltest::json;
using kltest::random_bytes;
using kltest::read_file;
using kltest::VaultBed;

// The vault keeps a file under its whole path with the root dropped. For example, vault /v and
// file /x/Album/a.mp3 give /v/x/Album/a.mp3. The tests use this to look where a vault copy would
// lie.
fs::path mirror(const fs::path& vault, const fs::path& file) { return vault / file.relative_path(); }

// The file is at its place with its bytes, or recorded with its bytes in the vault.
void expect_kept(const VaultBed& bed, const fs::path& file, const std::string& bytes) {
    // A symlink or a file with other bytes at the place does not count: only a regular file ('f')
    // with exactly the expected bytes does.
    bool in_library = entry_kind(file) == 'f' && read_file(file) == bytes;
    bool in_vault = false;
    // A record counts only if its vault copy still reads back with the same bytes. A record whose
    // copy is missing or cut short keeps nothing.
    for (const auto& r : bed.listing()) {
        if (r["originalPath"] == file.string() && read_file(r["quarantinedPath"].get<std::string>()) == bytes) in_vault = true;
    }
    EXPECT_TRUE(in_library || in_vault) << file << " is neither at its place nor recorded in the vault";
}

// Restores what is recorded and forgets what is stale, then expects the file back.
void expect_comes_back(const VaultBed& bed, const fs::path& file, const std::string& bytes) {
    // The restore runs only when no regular file is at the place. A kill after the file came back
    // leaves just a stale record, and the clear below handles that.
    if (entry_kind(file) != 'f') {
        auto r = bed.restore(file);
        EXPECT_TRUE(r.ok) << r.err;
    }
    // This runs after every restore path, so each caller can then expect an empty listing.
    EXPECT_TRUE(bed.run("clear_quarantine_database_records", json::object()).ok);
    EXPECT_TRUE(kltest::holds(file, bytes));
}

// The application's database file behind a DbManager, as the set-up opens it.
struct Db {
    // The LockedConnection starts without a handle; the constructor fills in the raw sqlite
    // handle.
    kl::DbManager db{std::make_shared<kl::LockedConnection>()};
    // busy_ms is how long sqlite retries a locked database before it reports busy. The
    // locked-database test passes 100 ms to get that error quickly instead of after the default 5
    // s.
    explicit Db(const fs::path& path, int busy_ms = 5000) {
        auto r = kl::open_database_file(path);
        // A constructor cannot return a status, so a failed open throws and the test fails there.
        if (!r) throw std::runtime_error(r.error());
        db.connection->db = *r;
        sqlite3_busy_timeout(*r, busy_ms);
        // What open_cache_database prints is captured and thrown away, so it does not mix into the
        // test output.
        testing::internal::CaptureStdout();
        auto s = kl::open_cache_database(*db.connection);
        testing::internal::GetCapturedStdout();
        if (!s) throw std::runtime_error(s.error());
    }
    // The handle is closed here, so every use of db must end before the Db goes out of scope.
    ~Db() { sqlite3_close(db.connection->db); }
    // A failed ASSERT inside this void member leaves only exec, not the calling test. The SQL text
    // is streamed so the failing statement shows.
    void exec(const char* sql) { ASSERT_TRUE(kl::sqlite_exec(db.connection->db, sql).ok()) << sql; }
};

// The trigger aborts every insert into QuarantinedFiles with the message 'boom'. The quarantine
// must therefore fail at its record, before the file is touched, and the engine's error must carry
// the message.
TEST(VaultFaults, ADatabaseThatRefusesTheRecordMovesNothing) {
    VaultBed bed;
    const std::string bytes = random_bytes(20000, 40);
    fs::path file = bed.add("Album/a.mp3", bytes);
    ASSERT_TRUE(bed.listing().empty());
    {
        // The connection lives only in this scope, so it is closed and holds no lock when the
        // quarantine runs.
        Db db(bed.db_path());
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON QuarantinedFiles BEGIN SELECT RAISE(ABORT, 'boom'); END");
    }
    auto q = bed.quarantine(file, bed.vault);
    EXPECT_EQ(q.err, "Failed to insert into QuarantinedFiles: boom");
    EXPECT_TRUE(kltest::holds(file, bytes));
    // '-' means no entry at all. A vault copy here would be a file that no record lists.
    EXPECT_EQ(entry_kind(mirror(bed.vault, file)), '-') << "a file in the vault that nothing lists";
}

// One connection holds the write lock throughout. The test first runs the application through
// kl-invoke, then calls the engine directly with a short wait. Last, it locks again between a
// restore's file step and its record step.
TEST(VaultFaults, ADatabaseLockedByAnotherConnection) {
    VaultBed bed;
    const std::string bytes = random_bytes(20000, 41);
    fs::path file = bed.add("Album/a.mp3", bytes);
    ASSERT_TRUE(bed.listing().empty());
    Db other(bed.db_path());
    // BEGIN IMMEDIATE takes the write lock at once. Other connections can still read, so listing()
    // works, but their writes wait out their busy timeout and then fail.
    other.exec("BEGIN IMMEDIATE");  // holds the write lock; readers go on

    // Through kl-invoke, with the application's own 5 s wait for the lock.
    auto q = bed.quarantine(file, bed.vault);
    // The first database write of the move fails, and nothing is moved: the file, the vault and
    // the listing all stay as they were.
    EXPECT_EQ(q.err, "Failed to delete file: database is locked");
    EXPECT_TRUE(kltest::holds(file, bytes));
    EXPECT_EQ(entry_kind(mirror(bed.vault, file)), '-');
    EXPECT_TRUE(bed.listing().empty());

    // The engine itself, waiting less: the error says the database is busy.
    Db mine(bed.db_path(), 100);
    // There is no keep path and no link, so this is a plain move into the vault.
    auto busy = kl::quarantine_move(mine.db, {file.string(), bed.vault.string(), std::nullopt, kl::LinkType::None});
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.kind(), kl::ErrorKind::Busy);

    // Once the lock is released, the same move succeeds and leaves one record.
    other.exec("COMMIT");
    ASSERT_TRUE(kl::quarantine_move(mine.db, {file.string(), bed.vault.string(), std::nullopt, kl::LinkType::None}).ok());
    // Locking again before the restore shows the order of its steps. The file is moved back first,
    // and the removal of its record then fails as busy, so one stale record stays listed.
    other.exec("BEGIN IMMEDIATE");
    kl::Status restored = kl::restore_from_vault(mine.db, file.string());
    EXPECT_EQ(restored.error(), "Failed to delete from QuarantinedFiles: database is locked");
    EXPECT_EQ(restored.kind(), kl::ErrorKind::Busy);
    EXPECT_TRUE(kltest::holds(file, bytes)) << "the file is back; only its record stays behind";
    other.exec("COMMIT");
    EXPECT_EQ(bed.listing().size(), 1u);
    // The file is already in place, so the helper skips the restore and only clears the leftover
    // record.
    expect_comes_back(bed, file, bytes);
    EXPECT_TRUE(bed.listing().empty());
}

TEST(VaultFaults, FoldersTheUserMayNotWrite) {
    // chown and running a command as another user both need root. setpriv is how the fixture runs
    // kl-invoke as nobody.
    if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as another user";
    VaultBed bed;
    // A fresh folder under /dev/shm serves as another volume. mkdtemp replaces the six X's and
    // creates the folder with mode 0700.
    char tmpl[] = "/dev/shm/kltest-vault-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path other_volume = tmpl;
    // The destructor removes the folder on every exit from the test, including an ASSERT's early
    // return.
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{other_volume};
    // Mode 0755 lets nobody pass through the folder created with 0700.
    ASSERT_EQ(::chmod(tmpl, 0755), 0);
    const std::string bytes = random_bytes(30000, 42);
    fs::path file = bed.add("Album/a.mp3", bytes);
    fs::path tone = kltest::make_wav(bed.dir / "tone.wav", "1");
    // keep.flac and tagged.flac serve the tag-writing check at the end of this test.
    fs::path keep = kltest::encode(tone, kltest::Codec::Flac, bed.lib / "Album/keep.flac");
    fs::path tagged = bed.lib / "Album/tagged.flac";
    kltest::run_or_fail("flac -s -f --tag=ARTIST=Someone " + kltest::sh_quote(tone.string()) + " -o " +
                        kltest::sh_quote(tagged.string()));
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    // bed.dir must be traversable by others, or nobody could not even reach home and lib.
    ASSERT_EQ(::chmod(bed.dir.path().c_str(), 0755), 0);
    for (const fs::path& p : {bed.home, bed.lib}) {
        ASSERT_EQ(::chown(p.c_str(), nobody, nogroup), 0);
        // lchown changes each link itself rather than what it points to, so links inside the
        // library stay as they are.
        for (auto& e : fs::recursive_directory_iterator(p)) ASSERT_EQ(::lchown(e.path().c_str(), nobody, nogroup), 0);
    }
    const std::optional<std::string> as_nobody = "nobody";
    auto quarantine = [&](const fs::path& vault) {
        return bed.run("quarantine_file",
                       json{{"filePath", file.string()}, {"quarantineDir", vault.string()}, {"sourceDir", ""}}, as_nobody);
    };
    // A first call as nobody must succeed, so the failures below come from the folders and not
    // from reaching the data folder or database.
    ASSERT_TRUE(bed.run("get_quarantined_files", json::object(), as_nobody).ok);

    struct Case {
        const char* what;
        fs::path vault;
        // This field picks what is created as root before the quarantine runs: the whole mirrored
        // parent, or only the vault root.
        bool folders_made;  // the mirrored folders exist already (owned by root)
        std::string error;
    };
    // The three cases fail at different steps. With no folders made, nobody cannot create the
    // mirrored folders. With root-owned folders, the rename into them is refused. On the other
    // volume the file is copied, so the copy is refused.
    const Case cases[] = {
        {"no folders may be made", bed.vault, false, "Failed to create destination directories: Permission denied"},
        {"the folder may not be written", bed.dir / "vault2", true,
         "Failed to move file to quarantine: Permission denied"},
        {"the folder on another volume may not be written", other_volume, true,
         "Failed to copy file to quarantine: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // As root, this creates either the full mirrored parent of the file or only the vault
        // root, matching folders_made.
        fs::create_directories(c.folders_made ? mirror(c.vault, file).parent_path() : c.vault);
        EXPECT_EQ(quarantine(c.vault).err, c.error);
        EXPECT_TRUE(kltest::holds(file, bytes));
        // Each refusal must leave no record, no vault entry, and the file at its place with its
        // bytes.
        EXPECT_TRUE(bed.listing().empty());
        EXPECT_EQ(entry_kind(mirror(c.vault, file)), '-');
    }

    // Into a vault of the user's own, then back into a folder that was made read-only meanwhile.
    fs::path own = bed.dir / "own";
    fs::create_directories(own);
    // The user owns this vault, so the quarantine succeeds and the restore below has something to
    // bring back.
    ASSERT_EQ(::chown(own.c_str(), nobody, nogroup), 0);
    ASSERT_TRUE(quarantine(own).ok);
    // Giving the original folder to root means nobody may no longer write there. The restore then
    // fails, and the vault copy and its record must both stay.
    ASSERT_EQ(::chown(file.parent_path().c_str(), 0, 0), 0);
    auto back = bed.run("restore_quarantined_file", json{{"originalPath", file.string()}}, as_nobody);
    EXPECT_EQ(back.err, "Failed to move file back to original location: Permission denied");
    EXPECT_TRUE(kltest::holds(mirror(own, file), bytes));
    ASSERT_EQ(bed.listing().size(), 1u);

    // Tags are not written into a file the user may not write.
    ASSERT_EQ(::chmod(keep.c_str(), 0444), 0);
    // The bytes are read before the attempt, so the check below can show that a failed write left
    // the file whole.
    const std::string kept = read_file(keep);
    auto tags = bed.run("copy_metadata_tags", json{{"srcPath", tagged.string()}, {"destPath", keep.string()}}, as_nobody);
    EXPECT_EQ(tags.err, "Failed to write metadata changes: Permission denied");
    EXPECT_TRUE(kltest::holds(keep, kept));

    // With the folder given back to nobody, the same restore now succeeds.
    ASSERT_EQ(::chown(file.parent_path().c_str(), nobody, nogroup), 0);
    EXPECT_TRUE(bed.run("restore_quarantined_file", json{{"originalPath", file.string()}}, as_nobody).ok);
    EXPECT_TRUE(kltest::holds(file, bytes));
}

TEST(VaultFaults, FullDisks) {
    VaultBed bed;
    // The tmpfs holds 1 MiB. The test is skipped where no such mount can be made, for example
    // without the right to mount.
    kltest::TmpfsMount disk("1m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();

    {
        SCOPED_TRACE("a vault without room for the file");
        // An earlier file is in the vault already: its record must survive.
        fs::path small = bed.add("Album/small.flac", "an earlier, small file");
        // An earlier small file goes into the disk vault first, so the test can show that a failed
        // second quarantine leaves the earlier record and copy alone.
        ASSERT_TRUE(bed.quarantine(small, disk.path()).ok);
        // 2 << 20 is 2 MiB, twice what the whole disk holds, so the copy must run out of space.
        const std::string bytes = random_bytes(2 << 20, 43);
        fs::path file = bed.add("Album/big.flac", bytes);
        auto q = bed.quarantine(file, disk.path());
        EXPECT_EQ(q.err, "Failed to copy file to quarantine: No space left on device");
        EXPECT_TRUE(kltest::holds(file, bytes));
        auto listed = bed.listing();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["quarantinedPath"], mirror(disk.path(), small).string());
        EXPECT_TRUE(kltest::holds(mirror(disk.path(), small), "an earlier, small file"));
        // Any entry besides folders and the earlier copy would be a partial copy left behind by
        // the failed move.
        for (auto& e : fs::recursive_directory_iterator(disk.path())) {
            EXPECT_TRUE(e.is_directory() || e.path() == mirror(disk.path(), small)) << "left behind: " << e.path();
        }
        // Once the earlier copy is removed, its record is stale, and the clear must drop it.
        fs::remove(mirror(disk.path(), small));
        ASSERT_TRUE(bed.run("clear_quarantine_database_records", json::object()).ok);
        ASSERT_TRUE(bed.listing().empty());
        fs::remove_all(disk / "tmp");
    }
    {
        SCOPED_TRACE("an export onto a full disk keeps what the target held");
        // Worked numbers: the disk holds the 15-byte older export plus 500000 filler bytes,
        // leaving about 548000 bytes free. That is less than the 600000-byte file, so its copy
        // fails.
        kltest::write_file(bed.lib / "Tree/new.flac", random_bytes(600000, 44));
        kltest::write_file(disk / "Tree/new.flac", "an older export");
        kltest::write_file(disk / "filler", std::string(500000, 'x'));
        auto r = bed.run("export_directory", json{{"sourceDir", (bed.lib / "Tree").string()},
                                                   {"targetDir", disk.path().string()}, {"structureMode", "immediate"}});
        EXPECT_EQ(r.err, "1 of 1 files could not be exported. The first: Failed to copy file: No space left on device (" +
                             (bed.lib / "Tree/new.flac").string() + ")");
        // The failed copy must not have replaced or cut short the file that was already at the
        // target.
        EXPECT_TRUE(kltest::holds(disk / "Tree/new.flac", "an older export"));
        fs::remove_all(disk / "Tree");
        fs::remove(disk / "filler");
    }
    {
        SCOPED_TRACE("a library without room for the file coming back");
        const std::string bytes = random_bytes(600000, 45);
        // This time the library file lies on the small disk and the vault on the roomy one, so the
        // restore is the step that runs out of space.
        fs::path file = disk / "Album/song.flac";
        kltest::write_file(file, bytes);
        ASSERT_TRUE(bed.quarantine(file, bed.vault).ok);
        // With the 600000-byte file moved out, the 700000-byte filler leaves about 348000 bytes of
        // the 1048576 free. That is too little for the file to come back.
        kltest::write_file(disk / "filler", std::string(700000, 'x'));
        EXPECT_EQ(bed.restore(file).err, "Failed to copy file back to original location: No space left on device");
        expect_kept(bed, file, bytes);
        // No partial file may be left at the place after the failed copy back.
        EXPECT_EQ(entry_kind(file), '-');
        // With the filler gone there is room again, so the helper's restore succeeds.
        fs::remove(disk / "filler");
        expect_comes_back(bed, file, bytes);
    }
}

// Ends the process at once, as a power cut or a kill would, when the step is reached.
class KillAt : public kl::MoveObserver {
public:
    explicit KillAt(kl::MoveStep step) : step_(step) {}
    void reached(kl::MoveStep s) override {
        // SIGKILL cannot be caught or ignored. No destructor, buffer flush or rollback in this
        // process runs, as after a power cut.
        if (s == step_) ::kill(::getpid(), SIGKILL);
    }

private:
    kl::MoveStep step_;
};

// Runs `body` in a child process killed when it reaches `step`. False when the child
// ended without reaching it (that move has no such step).
bool killed_at(const VaultBed& bed, kl::MoveStep step, const std::function<void(kl::DbManager&, kl::MoveObserver*)>& body) {
    // The fork means only the child dies, so the parent can look at what the killed move left
    // behind.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child opens its own connection after the fork instead of using a handle from the
        // parent.
        Db db(bed.db_path());
        KillAt killer(step);
        // Nothing here returns an error: when the step is never reached, the move finishes
        // normally.
        body(db.db, &killer);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is true only when the child died of SIGKILL. A normal exit, or any other signal, gives
    // false.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Every step is tried for both directions and both volume layouts, giving 24 runs. Only runs whose
// move reaches the step count as kills.
TEST(VaultFaults, AMoveKilledAtEachStepLosesNothing) {
    char tmpl[] = "/dev/shm/kltest-vault-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{tmpl};
    using kl::MoveStep;
    const MoveStep steps[] = {MoveStep::Recorded, MoveStep::CopyFlushed, MoveStep::Placed, MoveStep::SourceRemoved,
                              MoveStep::PlaceCleared, MoveStep::Withdrawn};
    // run gives each case its own random seed and its own subfolder on the other volume.
    int kills = 0, run = 0;
    for (bool other_volume : {false, true}) {
        for (MoveStep step : steps) {
            for (bool restoring : {false, true}) {
                SCOPED_TRACE(std::string(restoring ? "restore" : "quarantine") + (other_volume ? ", another volume" : "") +
                             ", step " + std::to_string(static_cast<int>(step)));
                VaultBed bed;
                // Each case on the other volume gets a fresh subfolder, so an earlier kill's
                // leftovers cannot meet the next run.
                fs::path vault = other_volume ? fs::path(tmpl) / std::to_string(run) : bed.vault;
                const std::string bytes = random_bytes(1 << 20, 50 + run++);
                fs::path file = bed.add("Album/a.mp3", bytes);
                // The request asks for a hard link to keep. keep must survive every kill with its
                // bytes unchanged.
                fs::path keep = bed.add("Keep/a.mp3", "kept");
                kl::QuarantineRequest request{file.string(), vault.string(), keep.string(), kl::LinkType::Hardlink};
                if (restoring) {
                    // A restore needs something in the vault, so the file is quarantined first by
                    // a normal run that is not killed.
                    ASSERT_TRUE(bed.quarantine(file, vault, keep, "Hardlink").ok);
                }
                ASSERT_EQ(bed.listing().size(), restoring ? 1u : 0u);

                // Both results are ignored: the child either dies at the step or finishes.
                bool killed = killed_at(bed, step, [&](kl::DbManager& db, kl::MoveObserver* o) {
                    if (restoring) (void)kl::restore_from_vault(db, file.string(), o);
                    else (void)kl::quarantine_move(db, request, o);
                });
                // A step this move never passes ends the child normally, so there is nothing to
                // check.
                if (!killed) continue;  // this move has no such step
                ++kills;
                // Whatever the step, the file must be either at its place or recorded in the vault
                // with its bytes. The helper below then brings it back and clears what is stale.
                expect_kept(bed, file, bytes);
                expect_comes_back(bed, file, bytes);
                EXPECT_TRUE(kltest::holds(keep, "kept"));
            }
        }
    }
    // The expected total adds both directions on each layout: (2 + 3) + (4 + 5) = 14.
    EXPECT_EQ(kills, 14) << "quarantine and restore reach 2 and 3 steps on one volume, 4 and 5 across volumes";
}

// Sets or clears the immutable attribute, which even the superuser's removal obeys.
// False where the file system has no such attribute.
bool set_immutable(const fs::path& p, bool on) {
    // The attribute is read and set through an open descriptor. Opening read-only works for
    // folders too, and O_NONBLOCK keeps the open from waiting on a special file.
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The flags are read first, so only the immutable bit changes and the other attribute bits are
    // kept.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    // This is false when the file system lacks the flags or the process may not change them.
    // Setting the immutable bit needs CAP_LINUX_IMMUTABLE, which root normally has.
    return ok;
}

// Runs `fn` once when the move reaches `step`.
class AtStep : public kl::MoveObserver {
public:
    AtStep(kl::MoveStep step, std::function<void()> fn) : step_(step), fn_(std::move(fn)) {}
    void reached(kl::MoveStep s) override {
        if (s == step_) fn_();
    }

private:
    kl::MoveStep step_;
    std::function<void()> fn_;
};

// The walk recurses and collects every entry that is not a directory, so a leftover copy at any
// depth is found.
std::vector<fs::path> files_below(const fs::path& root) {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_directory()) out.push_back(e.path());
    }
    return out;
}

// A file whose folder cannot give it up (across volumes the copy comes first) ends in
// one place: refused before anything is copied, or, found only once the copy is made,
// with the copy and its record gone again.
TEST(VaultFaults, ASourceThatCannotLeaveItsFolderStaysInOnePlace) {
    // An empty path means no other volume is available. The vault must lie on another volume so
    // the move copies before it removes.
    kltest::OtherVolume vault;
    ASSERT_FALSE(vault.path.empty());
    VaultBed bed;
    const std::string bytes = random_bytes(200000, 60);
    fs::path file = bed.add("Album/a.mp3", bytes);
    const fs::path folder = file.parent_path();
    // An immutable folder refuses to let entries be removed from it. On a file system without the
    // attribute the test is skipped.
    if (!set_immutable(folder, true)) GTEST_SKIP() << "no immutable attribute on this file system";
    // The attribute is cleared on every exit; otherwise even root could not delete the test's
    // folders.
    struct Unfix {
        fs::path p;
        ~Unfix() { set_immutable(p, false); }
    } unfix{folder};

    // The folder is checked before anything is copied, so this first attempt leaves the vault
    // empty.
    auto q = bed.quarantine(file, vault.path);
    EXPECT_EQ(q.err, "Source file cannot be removed from its folder: Operation not permitted");
    EXPECT_TRUE(kltest::holds(file, bytes));
    EXPECT_TRUE(files_below(vault.path).empty());
    EXPECT_TRUE(bed.listing().empty());

    // The bit is cleared here so the up-front check passes. It is set again only once the copy is
    // made.
    ASSERT_TRUE(set_immutable(folder, false));
    {
        Db db(bed.db_path());
        // The failure now appears only after the copy is flushed, when the source cannot be
        // removed. The move must then delete its copy and its record. An ASSERT inside the lambda
        // leaves only the lambda.
        AtStep fix(kl::MoveStep::CopyFlushed, [&] { ASSERT_TRUE(set_immutable(folder, true)); });
        auto r = kl::quarantine_move(db.db, {file.string(), vault.path.string(), std::nullopt, kl::LinkType::None}, &fix);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Failed to remove source file after copying: Operation not permitted");
    }
    EXPECT_TRUE(kltest::holds(file, bytes));
    EXPECT_TRUE(files_below(vault.path).empty()) << "the copy stayed in the vault";
    EXPECT_TRUE(bed.listing().empty());
}

// What a killed process was writing (here a copy on its way into the vault) goes at the
// next start; a file of a process still running stays. No scan lists such a file, also
// not one of an earlier version, whose name ended like the file it was written for.
TEST(VaultFaults, WhatAKilledProcessWasWritingGoesAtTheNextStart) {
    kltest::OtherVolume vault;
    ASSERT_FALSE(vault.path.empty());
    VaultBed bed;
    const std::string bytes = random_bytes(1 << 20, 61);
    fs::path file = bed.add("Album/a.flac", bytes);
    fs::path keep = bed.add("Keep/k.flac", random_bytes(2000, 62));
    ASSERT_TRUE(bed.listing().empty());  // the data folder is set up
    // The pending-folders note lies in the database's folder. The child names it as the start-up
    // does, so the next start knows which folders may hold its half-written files.
    const fs::path noted = bed.db_path().parent_path() / "pending-folders";
    // The child dies right after the copy into the vault is flushed, before the source is removed.
    ASSERT_TRUE(killed_at(bed, kl::MoveStep::CopyFlushed, [&](kl::DbManager& db, kl::MoveObserver* o) {
        kl::note_pending_folders_in(noted);  // as the start-up does
        (void)kl::quarantine_move(db, {file.string(), vault.path.string(), std::nullopt, kl::LinkType::None}, o);
    }));
    const fs::path in_vault = mirror(vault.path, file).parent_path();
    ASSERT_EQ(files_below(in_vault).size(), 1u) << "the killed copy";
    const std::string left = files_below(in_vault)[0].filename().string();
    // The temporary name must not end like an audio file, or a scan of that folder could take it
    // for a track.
    EXPECT_EQ(left.find(".flac"), std::string::npos) << left << " ends like an audio file";
    // This file is written under the temporary-name pattern for a process that counts as still
    // running, so the next start must leave it.
    kltest::write_file(in_vault / ".kestralune-tmp-1-0", "written by a process still running");
    // A child is forked and reaped so that its process id belongs to a process known to have
    // ended.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // An earlier naming style is built with the dead child's id; it ends in .flac like the file it
    // was written for, so only its name pattern can keep it out of the scan.
    const std::string earlier = ".k.flac.tmp-" + std::to_string(gone) + "-0.flac";
    kltest::write_file(keep.parent_path() / earlier, "left by an earlier version");

    auto r = bed.run("start_scan", json{{"directories", {bed.lib.string()}},
                                        {"settings", json::parse(kltest::kDefaultScanSettings)},
                                        {"quickScan", true}, {"deepScan", false}, {"aiScan", false}});
    ASSERT_TRUE(r.ok) << r.err;
    std::set<std::string> scanned;
    for (const auto& f : (*r.ok)["scannedFiles"]) scanned.insert(f["filePath"]);
    // Only the two real files are listed. Neither the earlier-version file nor anything in the
    // vault appears.
    EXPECT_EQ(scanned, (std::set<std::string>{file.string(), keep.string()}));
    // After the start, the killed copy is gone and only the running process's file remains.
    EXPECT_EQ(files_below(in_vault), std::vector<fs::path>{in_vault / ".kestralune-tmp-1-0"});
    expect_kept(bed, file, bytes);
    expect_comes_back(bed, file, bytes);
}

}  // namespace
