// The headless command runner itself: request lines, answer ids, refused lines, awaits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/invoke_session.h"
#include "support/test_support.h"

namespace {

using json = nlohmann::json;
using kltest::json_lines;
using kltest::run_invoke;
using kltest::TempDir;
using kltest::write_file;

TEST(InvokeRunner, AnswersCarryTheirRequestsIdAndDeepLinesAreRefused) {
    TempDir home;
    const std::string deep = R"({"cmd":"get_system_threads","id":1,"args":{"x":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}}";
    auto r = run_invoke(home.path(), {
                                         R"({"cmd":"check_cache_rebuilt","id":"first"})",
                                         R"({"cmd":"read_json_log","id":{"n":[7]},"args":{"path":"/nonexistent.json"}})",
                                         R"({"cmd":"no_such_command","id":3})",
                                         deep,
                                         R"({"cmd":"get_system_threads"})",
                                     });
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], json::parse(R"({"cmd":"check_cache_rebuilt","id":"first","ok":false})"));
    EXPECT_EQ(lines[1], json::parse(R"({"cmd":"read_json_log","id":{"n":[7]},)"
                                    R"("err":"Failed to read log file: No such file or directory"})"));
    EXPECT_EQ(lines[2], json::parse(R"({"cmd":"no_such_command","id":3,"err":"Command no_such_command not found"})"));
    EXPECT_EQ(lines[3], json::parse(R"({"error":"input line is nested deeper than 256 levels"})"));
    // The runner goes on after the refused line; a request without an id answers without one.
    EXPECT_EQ(lines[4]["cmd"], "get_system_threads");
    EXPECT_FALSE(lines[4].contains("id"));
    EXPECT_TRUE(lines[4]["ok"].is_object());
    // The id follows the name in the line's text.
    EXPECT_NE(r.out.find(R"({"cmd":"no_such_command","id":3,"err":)"), std::string::npos) << r.out;
}

std::string scan_line(const TempDir& music) {
    return json{{"cmd", "start_scan"},
                {"args",
                 {{"directories", {music.path().string()}},
                  {"settings", json::parse(kltest::kDefaultScanSettings)},
                  {"quickScan", true},
                  {"deepScan", false},
                  {"aiScan", false}}}}
        .dump();
}

// An await line holds back the lines after it until its event has come: the command after
// it answers after the scan has ended, though it runs on the main thread and the scan on
// its own. Each await looks past the event the one before it matched.
TEST(InvokeRunner, AnAwaitHoldsTheLinesAfterItUntilItsEventComes) {
    TempDir home, music;
    write_file(music / "one.mp3", "one");
    auto r = run_invoke(home.path(), {
                                         scan_line(music),
                                         R"({"await":"scan-progress","id":7,"where":{"phase":"Completed"}})",
                                         R"({"cmd":"get_system_threads"})",
                                         R"({"await":"scan-progress","where":{"phase":"Completed"},"timeoutMs":300})",
                                         R"({"await":"scan-progress","where":3})",
                                         R"({"cmd":"check_cache_rebuilt"})",
                                     });
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    int completed = -1, held = -1, marker = -1;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        if (lines[i].value("event", "") == "scan-progress" && lines[i]["payload"]["phase"] == "Completed") completed = i;
        if (lines[i].contains("await") && lines[i].contains("ok")) held = i;
        if (lines[i].value("cmd", "") == "get_system_threads") marker = i;
    }
    ASSERT_GE(completed, 0) << r.out;
    ASSERT_GT(held, completed) << r.out;
    EXPECT_EQ(lines[held]["id"], 7);
    EXPECT_EQ(lines[held]["ok"], lines[completed]["payload"]);
    EXPECT_GT(marker, held);
    // The one Completed event was the first await's: the second finds none and says so, and
    // a malformed await answers at once. Reading goes on after both.
    const json none = json::parse(R"({"await":"scan-progress","err":"no scan-progress event with )"
                                  R"({\"phase\":\"Completed\"} within 300 ms"})");
    const json malformed = json::parse(R"({"await":"scan-progress","err":"an await line needs an event name, )"
                                       R"(an object \"where\" and a number \"timeoutMs\": )"
                                       R"({\"await\":\"scan-progress\",\"where\":3}"})");
    auto at = [&](const json& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    auto last = std::find_if(lines.begin(), lines.end(), [](const json& l) { return l.value("cmd", "") == "check_cache_rebuilt"; });
    ASSERT_NE(last, lines.end()) << r.out;
    EXPECT_LT(marker, at(none));
    EXPECT_LT(at(none), at(malformed));
    EXPECT_LT(at(malformed), last - lines.begin());
}

// An event that came before the await line was read is found all the same.
TEST(InvokeRunner, AnAwaitFindsAnEventThatCameBeforeIt) {
    TempDir home, music;
    write_file(music / "one.mp3", "one");
    kltest::InvokeSession s(home.path());
    auto args = json::parse(scan_line(music))["args"];
    ASSERT_TRUE(s.call("start_scan", args).contains("ok"));  // every event of the scan has come
    auto first = s.await_event("scan-progress", {{"phase", "ScanningDirectories"}}, 5);
    EXPECT_EQ(first["ok"]["currentFile"], "Scanning directories...") << first;
    EXPECT_TRUE(s.await_event("scan-progress", {{"phase", "Completed"}}, 5).contains("ok"));
}

}  // namespace
