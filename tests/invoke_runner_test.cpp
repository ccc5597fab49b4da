// The headless command runner itself: request lines, answer ids, refused lines.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

using json = nlohmann::json;
using kltest::json_lines;
using kltest::run_invoke;
using kltest::TempDir;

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
    EXPECT_EQ(lines[0], json::parse(R"({"cmd":"check_cache_rebuilt","id":"first","ok":true})"));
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

}  // namespace
