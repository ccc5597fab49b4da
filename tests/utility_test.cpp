// The small commands: threads, log reading, cache clearing, opening links and folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "api/utility_commands.h"
#include "platform/storage_profile.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using kltest::answer_for;
using kltest::json_lines;
using kltest::run_invoke;
using kltest::TempDir;

TEST(SystemThreads, DefaultsFollowTheProcessorCount) {
    struct Case {
        size_t reported, total, optimal;
    };
    // A reported count of 0 is taken as 4. The optimal default leaves two threads free from 4
    // processors up (8 gives 6, 16 gives 14) and is 1 below that.
    const Case cases[] = {{0, 4, 2}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 2}, {8, 8, 6}, {16, 16, 14}};
    for (const auto& c : cases) {
        auto st = kl::system_threads_for(c.reported);
        EXPECT_EQ(st.total_threads, c.total) << c.reported;
        EXPECT_EQ(st.optimal_default, c.optimal) << c.reported;
    }
}

TEST(StorageProfile, RotatingDisksGetOneThreadAndLargeReads) {
    struct Case {
        std::optional<bool> rotational;
        size_t processors, threads, buffer;
        bool ssd;
    };
    // Rotational disks get 1 thread and 1 MiB reads. Non-rotational or unknown disks get a thread
    // per processor and 64 KiB reads, falling back to 4 threads when the count is 0.
    const Case cases[] = {
        {true, 12, 1, 1048576, false},
        {false, 12, 12, 65536, true},
        {std::nullopt, 12, 12, 65536, true},  // the probe failed
        {false, 0, 4, 65536, true},           // the processor count is unknown
    };
    for (const auto& c : cases) {
        auto p = kl::storage_profile_for(c.rotational, c.processors);
        EXPECT_EQ(p.threads, c.threads);
        EXPECT_EQ(p.buffer, c.buffer);
        EXPECT_EQ(p.ssd, c.ssd);
    }
    // storage_profile() returns a reference to one shared object, the same on every call.
    EXPECT_EQ(&kl::storage_profile(), &kl::storage_profile());
}

TEST(ReadJsonLog, ReadsRegularUtf8FilesOnly) {
    TempDir dir;
    // The name holds a non-ASCII character in UTF-8, and the text must come back byte for byte.
    kltest::write_file(dir / "log.json", "{\"scan_timestamp\": \"2026-01-01\", \"name\": \"Sigur Rós\"}\n");
    // A single high byte that is not valid UTF-8.
    kltest::write_file(dir / "latin1.json", "{\"name\": \"Sigur R\xf3s\"}");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The explicit length of 15 keeps the embedded NUL, where a plain C string would stop at it.
    kltest::write_file(dir / "nul.json", std::string("{\"name\": \"a\0b\"}", 15));
    // Sparse files: sizes claimed, nothing stored (every byte reads as NUL).
    auto sparse = [&](const char* name, std::uintmax_t size) {
        // One written byte followed by a resize leaves a file whose size is claimed but not
        // stored, so even 1 << 42 bytes (4 TiB) costs no disk space.
        std::ofstream(dir / name).put('{');
        fs::resize_file(dir / name, size);
    };
    sparse("huge.json", std::uintmax_t{1} << 42);
    // 256 MiB plus one byte is refused by size alone, while exactly 256 MiB is read and then fails
    // on its NUL bytes; this pins the limit at 256 MiB inclusive.
    sparse("just_over.json", (std::uintmax_t{256} << 20) + 1);
    sparse("at_limit.json", std::uintmax_t{256} << 20);

    auto ok = kl::read_json_log(dir / "log.json");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, "{\"scan_timestamp\": \"2026-01-01\", \"name\": \"Sigur Rós\"}\n");

    struct Case {
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"missing.json", "Failed to read log file: No such file or directory"},
        {"latin1.json", "Failed to read log file: stream did not contain valid UTF-8"},
        {"folder", "Failed to read log file: Is a directory"},
        {"pipe", "Failed to read log file: not a regular file"},
        {"huge.json", "Failed to read log file: file too large"},
        {"just_over.json", "Failed to read log file: file too large"},
        {"nul.json", "Failed to read log file: not a text file"},
        {"at_limit.json", "Failed to read log file: not a text file"},  // 256 MiB is still read
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        // Reading the pipe must fail at once; opening it plainly would wait for a writer, and the
        // time check below catches that.
        auto r = kl::read_json_log(dir / c.name);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error);
        // A FIFO with no writer must not hold the caller.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    }
}

TEST(ClearCache, EmptiesTheCacheKeepsTheVaultAndCanRepeat) {
    TempDir home;
    fs::path db = home / ".local/share/com.kestralune.app/fingerprint_cache_v2.db";
    // A run with no commands creates the cache database and its tables, which the inserts below
    // need.
    ASSERT_EQ(run_invoke(home.path(), {}).status, 0);
    // The two 200000-byte zeroblobs make the file large enough that compaction visibly shrinks it.
    kltest::run_or_fail("sqlite3 '" + db.string() +
                        "' \"INSERT INTO AudioFiles (FilePath, FileName, FileSize, LastModified, Duration, Format, "
                        "Bitrate, Title, Artist, Album, Year, TrackNumber, fingerprint_blob, fingerprint_positions, "
                        "RmsLoudness) VALUES ('/m/a.mp3','a.mp3',1,2,3.0,'mp3',128,'t','a','b','y','1',"
                        "zeroblob(200000),zeroblob(200000),0.5); INSERT INTO QuarantinedFiles VALUES "
                        "('/m/b.mp3','/v/m/b.mp3','b.mp3');\"");
    auto size_before = fs::file_size(db);
    // Two clear_cache commands in one process show it can repeat; check_cache_rebuilt afterwards
    // answers false.
    auto r = run_invoke(home.path(), {R"({"cmd":"clear_cache"})", R"({"cmd":"clear_cache"})",
                                      R"({"cmd":"check_cache_rebuilt"})"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    // The answer must carry an "ok" key whose value is null, so presence is checked separately.
    EXPECT_EQ(answer_for(lines, "clear_cache", 0)["ok"], nullptr);
    EXPECT_TRUE(answer_for(lines, "clear_cache", 0).contains("ok"));
    EXPECT_TRUE(answer_for(lines, "clear_cache", 1).contains("ok"));
    EXPECT_EQ(answer_for(lines, "check_cache_rebuilt")["ok"], false);
    EXPECT_LT(fs::file_size(db), size_before);  // compacted
    auto counts = kltest::run_process(
        {"/usr/bin/sqlite3", db.string(),
         "SELECT (SELECT COUNT(*) FROM AudioFiles), (SELECT COUNT(*) FROM QuarantinedFiles); PRAGMA user_version;"});
    EXPECT_EQ(counts.out, "0|1\n15\n");
}

// A desktop handler of our own, registered in the test's XDG folders for folders, files,
// programs and every scheme below, records what it was asked to open (so no real browser
// or mail program ever starts).
void install_recording_handler(const TempDir& home) {
    fs::path apps = home / ".local/share/applications";
    fs::path script = home / "record-open.sh";
    // The script appends its first argument to opened.txt, one line per open.
    kltest::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (home / "opened.txt").string() + "'\n");
    // owner_all makes the script executable, since the desktop entry runs it directly.
    fs::permissions(script, fs::perms::owner_all);
    const std::vector<std::string> types = {
        "inode/directory", "text/plain", "application/x-executable", "application/x-shellscript",
        "x-scheme-handler/mailto", "x-scheme-handler/https", "x-scheme-handler/http",
        "x-scheme-handler/javascript", "x-scheme-handler/ftp", "x-scheme-handler/nosuchscheme"};
    std::string mime, defaults;
    for (const auto& t : types) {
        mime += t + ";";
        // Each type is bound to the recorder in mimeapps.list and declared in MimeType, so the
        // refused schemes would also land in opened.txt if they were passed on.
        defaults += t + "=kltest-recorder.desktop\n";
    }
    kltest::write_file(apps / "kltest-recorder.desktop",
                       "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                           " %u\nMimeType=" + mime + "\n");
    kltest::write_file(home / ".config/mimeapps.list", "[Default Applications]\n" + defaults);
}

TEST(OpenUrl, OpensMailAndWebLinksAndFoldersOnly) {
    TempDir home;
    install_recording_handler(home);
    fs::create_directories(home / "Music Vault");
    kltest::write_file(home / "notes.txt", "hello");
    // A link to a folder must open like the folder itself.
    fs::create_directory_symlink(home / "Music Vault", home / "vault-link");
    const std::string folder = (home / "Music Vault").string();
    struct Case {
        std::string url;
        bool opened;
    };
    const Case cases[] = {
        {folder, true},
        {(home / "vault-link").string(), true},
        {"mailto:support@example.com?subject=Hi", true},
        {"https://example.com/help", true},
        {"HTTP://example.com/", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"file://" + folder, false},
        {"ftp://example.com/", false},
        {"nosuchscheme:thing", false},
        {"/etc/passwd", false},
        {(home / "notes.txt").string(), false},
        {"/bin/sh", false},
        {(home / "missing").string(), false},
        {"Music Vault", false},  // relative
        {"", false},
    };
    std::vector<std::string> lines;
    // All cases go to one process, each with an id, so an answer is matched to its case even among
    // other output lines.
    for (size_t i = 0; i < std::size(cases); ++i)
        lines.push_back(nlohmann::json{{"cmd", "open_url"}, {"id", i}, {"args", {{"url", cases[i].url}}}}.dump());
    auto r = run_invoke(home.path(), lines);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<size_t, nlohmann::json> answers;
    for (const auto& l : json_lines(r.out))
        if (l.contains("id")) answers[l["id"].get<size_t>()] = l;
    size_t expected_opens = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].url);
        ASSERT_TRUE(answers.count(i)) << r.out;
        if (cases[i].opened) {
            ++expected_opens;
            EXPECT_TRUE(answers[i].contains("ok")) << answers[i].dump();
        } else {
            // Every refusal carries the same text, whatever the reason.
            EXPECT_EQ(answers[i].value("err", ""), "Failed to open browser: not allowed");
        }
    }

    // The handler runs on its own; give it a moment to write.
    std::string opened;
    // Polls up to 50 times at 100 ms (5 s in all) until as many lines as expected opens have
    // arrived.
    for (int i = 0; i < 50 && size_t(std::count(opened.begin(), opened.end(), '\n')) < expected_opens; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        opened = kltest::read_file(home / "opened.txt");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a stray late open would show now
    opened = kltest::read_file(home / "opened.txt");
    // An exact count shows that no refused URL was opened late; the finds confirm three of the
    // allowed ones.
    EXPECT_EQ(size_t(std::count(opened.begin(), opened.end(), '\n')), expected_opens) << opened;
    EXPECT_NE(opened.find(folder + "\n"), std::string::npos) << opened;
    EXPECT_NE(opened.find("mailto:support@example.com?subject=Hi"), std::string::npos) << opened;
    EXPECT_NE(opened.find("https://example.com/help"), std::string::npos) << opened;
}

}  // namespace
