// The text scan report and the JSON scan log: their exact layouts and how they reach
// the Desktop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "scan/detail/report.h"
#include "scan/detail/scan_log.h"
#include "scan/report.h"
#include "scan/scan_log.h"
#include "support/test_support.h"

using kltest::TempDir;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both rules are 66 characters wide; the title line in Layout pads the 22-character heading with
// 21 spaces before and 23 after, so it is exactly as wide as the rules.
const std::string kRule(66, '=');
const std::string kDash(66, '-');

// Counts whole seconds from the epoch, and a negative count gives a time before it; Layout uses
// one to check what the report prints for such a time.
std::chrono::system_clock::time_point at(long long secs) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

// Directory iteration order is not fixed by the filesystem, so the names are sorted before tests
// compare them with an expected list.
std::vector<std::string> folder_names(const fs::path& p) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(p)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// Every field the log writes gets a fixed value except path, similarity and loudness, so the cases
// below differ only in those three.
kl::DuplicateFileInfo member(const std::string& path, double sim, float rms) {
    kl::DuplicateFileInfo f;
    f.file_path = path;
    f.format = "FLAC";
    f.bitrate = 900;
    f.duration = 180;
    f.similarity_to_pivot = sim;
    f.rms_loudness = rms;
    return f;
}

}  // namespace

// The duration is printed with two decimals: 0.004 gives "0.00" and 61.256 gives "61.26". Each
// failure entry follows a dash rule, and the list is closed by one more rule.
TEST(ScanReport, Layout) {
    const std::string head = kRule + "\n" + std::string(21, ' ') + "KESTRALUNE SCAN REPORT" + std::string(23, ' ') +
                             "\n" + kRule + "\n\n";
    // 2026-03-07 09:05:41 UTC
    EXPECT_EQ(kl::detail::scan_report_text(0, 0, {}, 0.004, at(1772874341)),
              head + "Generated: 2026-03-07 09:05:41 UTC\nDuration: 0.00 seconds\nTotal Scanned Files: 0\n"
                     "Total Corrupted/Skipped Files: 0\n\n[CORRUPTED / SKIPPED FILES]\n" +
                  kDash + "\nNo corrupted or skipped files were detected during this scan.\n");
    // The first message holds a newline, which the report copies as it stands, without escaping
    // it.
    kl::ScanFailureList failures{{"/m/a.flac", "Failed to decode: bad\nsecond line"}, {"/m/b.mp3", "x"}};
    // A time five seconds before the epoch is printed as the epoch itself.
    EXPECT_EQ(kl::detail::scan_report_text(12, 2, failures, 61.256, at(-5)),
              head + "Generated: 1970-01-01 00:00:00 UTC\nDuration: 61.26 seconds\nTotal Scanned Files: 12\n"
                     "Total Corrupted/Skipped Files: 2\n\n[CORRUPTED / SKIPPED FILES]\n" +
                  kDash + "\nFile: /m/a.flac\nError: Failed to decode: bad\nsecond line\n" + kDash +
                  "\nFile: /m/b.mp3\nError: x\n" + kDash + "\n");
    // Leap day, end of a leap year.
    EXPECT_NE(kl::detail::scan_report_text(0, 0, {}, 0, at(951782400)).find("Generated: 2000-02-29 00:00:00 UTC"),
              std::string::npos);
    // The last second of a year must not roll over into the next year.
    EXPECT_NE(kl::detail::scan_report_text(0, 0, {}, 0, at(1735689599)).find("Generated: 2024-12-31 23:59:59 UTC"),
              std::string::npos);
}

// Six threads each write the report 20 times into one file. The file that remains must be one
// writer's whole text, never pieces of several.
TEST(ScanReport, OverlappingWritersNeverMixTheirText) {
    TempDir d;
    const fs::path desktop = d.path();
    std::vector<std::thread> threads;
    std::set<std::string> texts;
    for (int t = 0; t < 6; ++t) {
        kl::ScanFailureList failures;
        for (int i = 0; i < 2000; ++i) failures.push_back({"/writer/" + std::to_string(t) + "/" + std::to_string(i), "e"});
        threads.emplace_back([desktop, failures, t] {
            for (int n = 0; n < 20; ++n) {
                kl::write_scan_report(desktop, static_cast<uint64_t>(t), failures.size(), failures,
                                      std::chrono::steady_clock::now());
            }
        });
    }
    for (auto& t : threads) t.join();
    std::string text = kltest::read_file(desktop / kl::kScanReportFileName);
    // One writer's whole text: its count line and only its own failure lines.
    auto pos = text.find("Total Scanned Files: ");
    ASSERT_NE(pos, std::string::npos);
    // "Total Scanned Files: " is 21 characters. Each writer passes its thread number 0 to 5 as the
    // scanned count, so the single character after that label names the writer.
    std::string writer = text.substr(pos + 21, 1);
    // The first "/writer/" path in the text must belong to that same writer.
    EXPECT_EQ(text.find("/writer/"), text.find("/writer/" + writer + "/"));
    size_t count = 0;
    // "File: /writer/" is 14 characters, so p + 14 points at the writer digit of each entry.
    for (size_t p = text.find("File: /writer/"); p != std::string::npos; p = text.find("File: /writer/", p + 1)) {
        EXPECT_EQ(text.compare(p + 14, 2, writer + "/"), 0);
        ++count;
    }
    // Exactly 2000 entries means one writer's complete list, with no lines lost and none taken
    // from another writer.
    EXPECT_EQ(count, 2000u);
    EXPECT_EQ(folder_names(desktop), (std::vector<std::string>{kl::kScanReportFileName}));  // no temporary files left

    // A Desktop that does not exist is not created, and nothing fails.
    kl::write_scan_report(d / "no-desktop", 0, 0, {}, std::chrono::steady_clock::now());
    EXPECT_FALSE(fs::exists(d / "no-desktop"));
}

// Good covers 0.1 up to 0.25, both ends included. Anything above 0.25, NaN among them, is High,
// and anything below 0.1, including zero and negatives, is Low.
TEST(ScanLog, VolumeTagsAndPivot) {
    struct Case {
        float rms;
        const char* tag;
    };
    const Case cases[] = {{0.1f, "Good"}, {0.25f, "Good"}, {0.2500001f, "High"}, {0.0999f, "Low"},
                          {0.0f, "Low"},  {std::nanf(""), "High"}, {-1.0f, "Low"}};
    for (const auto& c : cases) EXPECT_STREQ(kl::detail::volume_tag(c.rms), c.tag) << c.rms;

    // With every member at 100, the first member stays the pivot. With none at 100, the first
    // member is kept even though it is slightly below 100. A later member above 100 takes the
    // pivot from an earlier member at 95.
    kl::DuplicateGroup exact{{member("/a", 100, 0), member("/b", 100, 0), member("/c", 100, 0)}};
    kl::DuplicateGroup below{{member("/a", 99.99998, 0), member("/b", 95, 0)}};
    kl::DuplicateGroup second{{member("/a", 95, 0), member("/b", 100.000001, 0)}};
    EXPECT_EQ(kl::detail::log_pivot_index(exact), 0u);
    EXPECT_EQ(kl::detail::log_pivot_index(below), 0u);
    EXPECT_EQ(kl::detail::log_pivot_index(second), 1u);
}

TEST(ScanLog, DocumentLayout) {
    // std::tm counts years from 1900 and months from zero, so 126 and 2 stand for 2026 and March.
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 0;
    // The file name writes the time with dashes, while the timestamp inside the document uses
    // colons.
    EXPECT_EQ(kl::detail::scan_log_file_name(t), "Kestralune_2026-03-07_09-05-00.json");
    EXPECT_EQ(kl::detail::scan_log_text({}, t),
              "{\n  \"scan_timestamp\": \"2026-03-07T09:05:00\",\n  \"kestralune_version\": \"1.0.216\",\n"
              "  \"total_groups\": 0,\n  \"groups\": []\n}");

    // The pivot, the second member here, is moved to pivot_file and has no similarity field. Its
    // NaN loudness and infinite duration are written as null, the backslash is escaped to two, and
    // whole numbers keep ".0".
    kl::DuplicateGroup g{{member("C:\\a.flac", 95, 0.2f), member("/b.flac", 100.000001, std::nanf(""))}};
    g.files[1].duration = std::numeric_limits<double>::infinity();
    const std::string text = kl::detail::scan_log_text({g}, t);
    EXPECT_EQ(text,
              "{\n  \"scan_timestamp\": \"2026-03-07T09:05:00\",\n  \"kestralune_version\": \"1.0.216\",\n"
              "  \"total_groups\": 1,\n  \"groups\": [\n    {\n      \"group_id\": 1,\n      \"pivot_file\": {\n"
              "        \"path\": \"/b.flac\",\n        \"format\": \"FLAC\",\n        \"bitrate\": 900,\n"
              "        \"duration\": null,\n        \"rms_loudness\": null,\n        \"volume_tag\": \"High\"\n"
              "      },\n      \"duplicates\": [\n        {\n          \"path\": \"C:\\\\a.flac\",\n"
              "          \"format\": \"FLAC\",\n          \"bitrate\": 900,\n          \"duration\": 180.0,\n"
              "          \"rms_loudness\": 0.2,\n          \"volume_tag\": \"Good\",\n"
              "          \"similarity_to_pivot\": 95.0\n        }\n      ]\n    }\n  ]\n}");
}

// Three logs are written in quick succession and may share a timestamp, yet each must get its own
// path.
TEST(ScanLog, WrittenBesideEarlierLogsNeverOverThem) {
    TempDir d;
    const fs::path desktop = d / "Desktop";  // missing: created with the log folder
    kl::DuplicateGroup g{{member("/a.flac", 100, 0.2f), member("/b.flac", 100, 0.2f)}};
    std::set<fs::path> written;
    for (int i = 0; i < 3; ++i) {
        auto p = kl::write_scan_log(i == 1 ? std::vector<kl::DuplicateGroup>{} : std::vector<kl::DuplicateGroup>{g},
                                    desktop);
        ASSERT_TRUE(p.has_value());
        written.insert(*p);
    }
    EXPECT_EQ(written.size(), 3u);
    auto names = folder_names(desktop / kl::kScanLogFolder);
    ASSERT_EQ(names.size(), 3u);  // three logs, no temporary files
    for (const auto& n : names) {
        EXPECT_EQ(n.rfind("Kestralune_", 0), 0u) << n;
        EXPECT_EQ(n.substr(n.size() - 5), ".json");
        json doc = json::parse(kltest::read_file(desktop / kl::kScanLogFolder / n));
        // The second write, i == 1, had no groups, so each log holds either 0 or 1 group.
        EXPECT_TRUE(doc["total_groups"] == 0 || doc["total_groups"] == 1);
    }

    // An existing file is kept when the target may not be replaced.
    const fs::path target = d / "keep.json";
    kltest::write_file(target, "old");
    // With replacing turned off, an existing target makes the write fail and the old content stays
    // in place.
    EXPECT_FALSE(kl::write_file_atomically(target, "new", false).ok());
    EXPECT_EQ(kltest::read_file(target), "old");
    EXPECT_TRUE(kl::write_file_atomically(target, "new", true).ok());
    EXPECT_EQ(kltest::read_file(target), "new");

    // A log folder that cannot be made (a file stands where the Desktop must be): no log, no error.
    kltest::write_file(d / "file-desktop", "x");
    // The failure shows up only as an empty optional.
    EXPECT_FALSE(kl::write_scan_log({g}, d / "file-desktop").has_value());
}
