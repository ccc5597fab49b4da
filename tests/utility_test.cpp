// The small commands: threads, log reading, cache clearing, opening links and folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "api/utility_commands.h"
#include "platform/storage_profile.h"
#include "platform/system_info.h"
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
    const Case cases[] = {{0, 4, 2}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 2}, {8, 8, 6}, {16, 16, 14}};
    for (const auto& c : cases) {
        auto st = kl::system_threads_for(c.reported);
        EXPECT_EQ(st.total_threads, c.total) << c.reported;
        EXPECT_EQ(st.optimal_default, c.optimal) << c.reported;
    }
}

TEST(SystemThreads, StartedThreadsAreBoundedByTheWorkAndTheProcessors) {
    struct Case {
        uint64_t wanted, work;
        size_t processors;
        uint64_t threads;
    };
    const Case cases[] = {
        {8, 100, 8, 8},  {20000, 2, 8, 2},       {~uint64_t{0}, 30, 8, 16}, {~uint64_t{0}, 1000, 8, 16},
        {16, 100, 8, 16}, {17, 100, 8, 16},      {5, 100, 0, 2},            {1, 0, 8, 1},
        {0, 10, 8, 1},   {~uint64_t{0}, ~uint64_t{0}, ~size_t{0}, ~uint64_t{0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kl::bounded_thread_count(c.wanted, c.work, c.processors), c.threads)
            << c.wanted << " for " << c.work << " on " << c.processors;
}

TEST(StorageProfile, RotatingDisksGetOneThreadAndLargeReads) {
    struct Case {
        std::optional<bool> rotational;
        size_t processors, threads, buffer;
        bool ssd;
    };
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
    EXPECT_EQ(&kl::storage_profile(), &kl::storage_profile());
}

TEST(ReadJsonLog, ReadsRegularUtf8FilesOnly) {
    TempDir dir;
    kltest::write_file(dir / "log.json", "{\"scan_timestamp\": \"2026-01-01\", \"name\": \"Sigur Rós\"}\n");
    kltest::write_file(dir / "latin1.json", "{\"name\": \"Sigur R\xf3s\"}");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    {
        std::ofstream(dir / "huge.json").put('{');
        fs::resize_file(dir / "huge.json", std::uintmax_t{1} << 42);  // sparse: 4 TiB claimed, nothing stored
    }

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
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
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
    ASSERT_EQ(run_invoke(home.path(), {}).status, 0);
    kltest::run_or_fail("sqlite3 '" + db.string() +
                        "' \"INSERT INTO AudioFiles (FilePath, FileName, FileSize, LastModified, Duration, Format, "
                        "Bitrate, Title, Artist, Album, Year, TrackNumber, fingerprint_blob, fingerprint_positions, "
                        "RmsLoudness) VALUES ('/m/a.mp3','a.mp3',1,2,3.0,'mp3',128,'t','a','b','y','1',"
                        "zeroblob(200000),zeroblob(200000),0.5); INSERT INTO QuarantinedFiles VALUES "
                        "('/m/b.mp3','/v/m/b.mp3','b.mp3');\"");
    auto size_before = fs::file_size(db);
    auto r = run_invoke(home.path(), {R"({"cmd":"clear_cache"})", R"({"cmd":"clear_cache"})",
                                      R"({"cmd":"check_cache_rebuilt"})"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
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

// A desktop handler of our own, registered for folders and mailto links in the test's
// XDG folders, records what it was asked to open.
void install_recording_handler(const TempDir& home) {
    fs::path apps = home / ".local/share/applications";
    fs::path script = home / "record-open.sh";
    kltest::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (home / "opened.txt").string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    kltest::write_file(apps / "kltest-recorder.desktop",
                       "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                           " %u\nMimeType=inode/directory;x-scheme-handler/mailto;\n");
    kltest::write_file(home / ".config/mimeapps.list",
                       "[Default Applications]\ninode/directory=kltest-recorder.desktop\n"
                       "x-scheme-handler/mailto=kltest-recorder.desktop\n");
}

TEST(OpenUrl, HandsFoldersAndLinksToTheDefaultHandler) {
    TempDir home;
    install_recording_handler(home);
    fs::create_directories(home / "Music Vault");
    std::string folder = (home / "Music Vault").string();
    auto r = run_invoke(home.path(), {
                                         R"({"cmd":"open_url","args":{"url":")" + folder + R"("}})",
                                         R"({"cmd":"open_url","args":{"url":"mailto:support@example.com?subject=Hi"}})",
                                         R"({"cmd":"open_url","args":{"url":"nosuchscheme:thing"}})",
                                     });
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    EXPECT_TRUE(answer_for(lines, "open_url", 0).contains("ok")) << r.out;
    EXPECT_TRUE(answer_for(lines, "open_url", 1).contains("ok")) << r.out;
    std::string err = answer_for(lines, "open_url", 2).value("err", "");
    EXPECT_EQ(err.rfind("Failed to open browser: ", 0), 0u) << r.out;

    // The handler runs on its own; give it a moment to write.
    std::string opened;
    for (int i = 0; i < 50 && std::count(opened.begin(), opened.end(), '\n') < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        opened = kltest::read_file(home / "opened.txt");
    }
    EXPECT_NE(opened.find((home / "Music Vault").string() + "\n"), std::string::npos) << opened;
    EXPECT_NE(opened.find("mailto:support@example.com?subject=Hi"), std::string::npos) << opened;
}

}  // namespace
