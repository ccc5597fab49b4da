// Start-up through the headless runner: the real set-up hook, folders and database.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "support/invoke_session.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using kltest::answer_for;
using kltest::json_lines;
using kltest::run_invoke;
using kltest::TempDir;

// Every path the tests check is built from this folder under the temporary home, so they name the
// same files the runner creates there.
fs::path data_dir(const TempDir& home) { return home / ".local/share/com.kestralune.app"; }

const char* kWarning =
    "WARNING: Kestralune cache schema version mismatch (current: 0, expected: 15). Automatically wiping the existing "
    "cache so fingerprints will be regenerated.";

// The first start creates the database: nothing was there to rebuild, so the page is
// told of no rebuild.
TEST(Setup, FirstAndSecondStart) {
    // The home starts empty, so the first run has no earlier database. It still prints the
    // mismatch warning, yet check_cache_rebuilt answers false.
    TempDir home;
    auto first = run_invoke(home.path(), {R"({"cmd":"check_cache_rebuilt"})"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find(kWarning), std::string::npos) << first.out;
    EXPECT_EQ(answer_for(json_lines(first.out), "check_cache_rebuilt")["ok"], false);
    EXPECT_TRUE(fs::is_regular_file(data_dir(home) / "fingerprint_cache_v2.db"));

    // Same home again: the schema is now current, so no warning of any kind appears, and the
    // answer stays false.
    auto second = run_invoke(home.path(), {R"({"cmd":"check_cache_rebuilt"})"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out.find("WARNING"), std::string::npos);
    EXPECT_EQ(answer_for(json_lines(second.out), "check_cache_rebuilt")["ok"], false);

    sqlite3* db = nullptr;
    // Open the database directly to read the schema number the runner stored, independent of the
    // runner's own report.
    ASSERT_EQ(sqlite3_open((data_dir(home) / "fingerprint_cache_v2.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 15);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// A database of an older schema loses its cache: the page is told once.
TEST(Setup, AStaleDatabaseIsReportedRebuiltOnce) {
    TempDir home;
    // Hand-made stale database: one table and user_version 14, one below the expected 15. The
    // runner sees an older schema rather than an empty file.
    fs::create_directories(data_dir(home));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir(home) / "fingerprint_cache_v2.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE AudioFiles (FilePath TEXT); PRAGMA user_version = 14;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // Two queries in one process. The first answers true and the second false, so the rebuild is
    // reported only to the first query after it.
    auto r = run_invoke(home.path(), {R"({"cmd":"check_cache_rebuilt"})", R"({"cmd":"check_cache_rebuilt"})"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    // The third argument of answer_for picks which answer to that command, counting from 0.
    EXPECT_EQ(answer_for(lines, "check_cache_rebuilt", 0)["ok"], true);
    EXPECT_EQ(answer_for(lines, "check_cache_rebuilt", 1)["ok"], false);
}

TEST(Setup, LegacyCacheFolderIsRemovedButNotWhatALinkPointsTo) {
    TempDir home;
    fs::path dir = data_dir(home);
    kltest::write_file(dir / "fingerprint_cache/a/b.bin", "old");
    // An empty command list still runs the whole set-up hook, which is where the legacy folder is
    // handled.
    auto r = run_invoke(home.path(), {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "fingerprint_cache"));

    // A link to a folder elsewhere: the link goes, the folder and its files stay.
    kltest::write_file(home / "elsewhere/keep.txt", "mine");
    // The legacy name now is a link to a folder outside the data folder, holding a file that must
    // survive.
    fs::create_directory_symlink(home / "elsewhere", dir / "fingerprint_cache");
    r = run_invoke(home.path(), {});
    ASSERT_EQ(r.status, 0) << r.err;
    // symlink_status looks at the link itself. exists on the plain path would follow the link and
    // report the target folder, which is meant to stay.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "fingerprint_cache")));
    EXPECT_EQ(kltest::read_file(home / "elsewhere/keep.txt"), "mine");

    // A plain file of that name is left alone.
    kltest::write_file(dir / "fingerprint_cache", "not a folder");
    // A regular file with the legacy name is not a folder, so its content must come through
    // unchanged.
    r = run_invoke(home.path(), {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kltest::read_file(dir / "fingerprint_cache"), "not a folder");
}

TEST(Setup, FailuresEndStartUpWithTheFatalMessageAndLoseNothing) {
    // One row per way set-up can fail: what to plant, extra environment, the expected cause text,
    // and what must still hold afterwards.
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> prepare;
        std::map<std::string, std::string> env;
        // The expected stderr is the fixed prefix built below followed by this text.
        const char* cause;  // what follows the two fixed parts
        std::function<void(const TempDir&)> check;
    };
    // Row one puts a file where the data folder must be, so creating anything under it fails with
    // "Not a directory". Row two fills the database path with 2048 'z' bytes, which SQLite rejects
    // as not a database. Row three names a nonexistent SDL audio driver. Its check expects the
    // database to exist, so the database step has already run before audio fails.
    const Case cases[] = {
        {"file where the data folder must be",
         [](const TempDir& h) { kltest::write_file(data_dir(h), "precious"); }, {}, "Not a directory",
         [](const TempDir& h) { EXPECT_EQ(kltest::read_file(data_dir(h)), "precious"); }},
        {"database file that is not a database",
         [](const TempDir& h) { kltest::write_file(data_dir(h) / "fingerprint_cache_v2.db", std::string(2048, 'z')); },
         {}, "Failed to set schema version: file is not a database",
         [](const TempDir& h) {
             EXPECT_EQ(kltest::read_file(data_dir(h) / "fingerprint_cache_v2.db"), std::string(2048, 'z'));
         }},
        {"no usable audio output", [](const TempDir&) {}, {{"SDL_AUDIODRIVER", "bogus"}},
         "Failed to initialise audio output stream: ",
         [](const TempDir& h) { EXPECT_TRUE(fs::is_regular_file(data_dir(h) / "fingerprint_cache_v2.db")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        c.prepare(home);
        // Each run sends one command that must never be answered, because set-up has to stop
        // first.
        auto r = run_invoke(home.path(), {R"({"cmd":"get_system_threads"})"}, c.env);
        // All three failures end the process with status 101, the same status the lock refusal
        // below gets.
        EXPECT_EQ(r.status, 101);
        const std::string prefix = "Failed to setup app: error encountered during setup hook: ";
        EXPECT_NE(r.err.find(prefix + c.cause), std::string::npos) << r.err;
        // Answers carry a "cmd" key, so its absence from stdout shows the dispatcher never ran.
        EXPECT_EQ(r.out.find("\"cmd\""), std::string::npos) << "no command may run: " << r.out;
        c.check(home);
    }
}

// One process owns a data folder for its life: a second one started on it refuses before
// it touches anything there, and the folder is free again as soon as the owner has ended,
// however it ended.
TEST(Setup, OneProcessAtATimeOwnsTheDataFolder) {
    TempDir home;
    // A user file to quarantine and a vault folder that must not be created unless the move
    // happens.
    const fs::path file = home / "lib/a.mp3", vault = home / "vault";
    kltest::write_file(file, "the user's file");
    // Built with nlohmann::json so the paths are JSON-escaped whatever characters the temporary
    // home contains.
    const std::string quarantine =
        nlohmann::json{{"cmd", "quarantine_file"},
                       {"args", {{"filePath", file.string()}, {"quarantineDir", vault.string()}, {"sourceDir", ""}}}}
            .dump();
    // The session keeps one runner alive across calls, so it holds the data folder while another
    // process starts.
    auto owner = std::make_unique<kltest::InvokeSession>(home.path());
    // The first answer proves the owner finished set-up and created the database before its bytes
    // are snapshotted.
    ASSERT_TRUE(owner->call("get_quarantined_files").contains("ok"));
    const fs::path db = data_dir(home) / "fingerprint_cache_v2.db";
    const std::string db_before = kltest::read_file(db);

    // The second process on the same home tries the quarantine, which would move the user's file.
    auto second = run_invoke(home.path(), {quarantine});
    EXPECT_EQ(second.status, 101);
    // The refusal names the data folder and then a process id. The id is not fixed here, so the
    // expected text stops at "(process ".
    const std::string refusal = "Failed to setup app: error encountered during setup hook: Kestralune is already running "
                                "with the data folder " + data_dir(home).string() + " (process ";
    EXPECT_NE(second.err.find(refusal), std::string::npos) << second.err;
    EXPECT_EQ(second.out.find("\"cmd\""), std::string::npos) << "no command may run: " << second.out;
    // Nothing was touched: the file is in place, no vault exists, the database bytes are
    // identical, and none of the journal or WAL side files SQLite keeps beside a database
    // appeared.
    EXPECT_EQ(kltest::read_file(file), "the user's file");
    EXPECT_FALSE(fs::exists(vault));
    EXPECT_TRUE(kltest::read_file(db) == db_before) << "the second process wrote to the database";
    for (const char* side : {"-journal", "-wal"}) EXPECT_FALSE(fs::exists(db.string() + side)) << side;

    // The owner goes on; killed, it lets go of the folder at once.
    auto moved = owner->call("quarantine_file", {{"filePath", file.string()}, {"quarantineDir", vault.string()},
                                                 {"sourceDir", ""}});
    ASSERT_TRUE(moved.contains("ok")) << moved.dump();
    // A process killed by a signal reports 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(owner->signal_and_wait(SIGKILL, 30), 128 + SIGKILL);
    owner.reset();
    // A fresh process on the same folder starts at once, so the lock did not outlive the killed
    // owner. Restoring also shows the owner's quarantine record reached the database.
    auto after = run_invoke(home.path(), {R"({"cmd":"restore_quarantined_file","args":{"originalPath":")" +
                                          file.string() + R"("}})"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_TRUE(answer_for(json_lines(after.out), "restore_quarantined_file").contains("ok")) << after.out;
    EXPECT_EQ(kltest::read_file(file), "the user's file");
}

TEST(Setup, TheDispatcherNamesUnknownCommandsAndBadArguments) {
    TempDir home;
    // Six commands: an unknown name, the same name in other letter case, a missing argument, a
    // null argument, a list where a string is needed, and one valid call.
    auto r = run_invoke(home.path(), {
                                         R"({"cmd":"no_such_command"})",
                                         R"({"cmd":"Get_System_Threads"})",
                                         R"({"cmd":"open_url"})",
                                         R"({"cmd":"open_url","args":{"url":null}})",
                                         R"({"cmd":"read_json_log","args":{"path":["a"]}})",
                                         R"({"cmd":"get_audio_amplitude_native"})",
                                     });
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    EXPECT_EQ(answer_for(lines, "no_such_command")["err"], "Command no_such_command not found");
    // Command lookup is case-sensitive: Get_System_Threads is unknown even though
    // get_system_threads exists.
    EXPECT_EQ(answer_for(lines, "Get_System_Threads")["err"], "Command Get_System_Threads not found");
    // Answers to the same command are told apart by index: 0 is the call with no args, 1 is the
    // one with a null url.
    EXPECT_EQ(answer_for(lines, "open_url", 0)["err"],
              "invalid args `url` for command `open_url`: command open_url missing required key url");
    EXPECT_EQ(answer_for(lines, "open_url", 1)["err"],
              "invalid args `url` for command `open_url`: invalid type: null, expected a string");
    EXPECT_EQ(answer_for(lines, "read_json_log")["err"],
              "invalid args `path` for command `read_json_log`: invalid type: sequence, expected a string");
    // Before anything was played the output level is 0.0, written as a float.
    EXPECT_NE(r.out.find(R"({"cmd":"get_audio_amplitude_native","ok":0.0})"), std::string::npos) << r.out;
}

TEST(Setup, SystemThreadsFollowTheProcessorAffinity) {
    TempDir home;
    struct Case {
        const char* cpus;
        int total, optimal;
    };
    // Each row pins the runner to a CPU list and gives the thread counts expected back. The pairs
    // match half the total rounded down, but at least 1: 1→1, 3→1, 4→2.
    const Case cases[] = {{"0", 1, 1}, {"0-2", 3, 1}, {"0-3", 4, 2}};
    for (const auto& c : cases) {
        // Rows needing more CPUs than the machine has are skipped, since taskset fails on a list
        // naming CPUs that do not exist.
        if (std::thread::hardware_concurrency() < static_cast<unsigned>(c.total)) continue;
        auto env = kltest::isolated_env(home.path());
        std::string input = R"({"cmd":"get_system_threads"})" "\n";
        // taskset -c restricts the runner's processor affinity before it starts, so the runner
        // sees only the listed CPUs.
        auto r = kltest::run_process({"/usr/bin/taskset", "-c", c.cpus, KL_INVOKE_PATH}, env, input);
        ASSERT_EQ(r.status, 0) << r.err;
        // The whole answer line is matched exactly, including key order and integer formatting.
        std::string expected = "{\"cmd\":\"get_system_threads\",\"ok\":{\"totalThreads\":" + std::to_string(c.total) +
                               ",\"optimalDefault\":" + std::to_string(c.optimal) + "}}";
        EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    }
}

}  // namespace
