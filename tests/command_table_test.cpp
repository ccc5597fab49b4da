// Name matching, argument decoding and where commands run.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>

#include "api/command_table.h"
#include "support/test_support.h"

namespace {

using kl::Args;
using kl::Json;

// Each case pairs a JSON argument object with one getter; an empty expected text marks an accepted
// value, any other text is the error after the common prefix.
TEST(Args, DecodingErrorsNameTheKeyTheCommandAndTheCause) {
    struct Case {
        const char* args;
        std::function<kl::Status(const Args&)> take;
        const char* error;  // "" when accepted
    };
    // Each maker returns a check that decodes one key with one getter and keeps only its error, so
    // every case ends in the same Status test.
    auto u32 = [](const char* k) { return [k](const Args& a) -> kl::Status {
        auto r = a.u32(k); return r ? kl::Status{} : std::move(r).take_error(); }; };
    auto str = [](const char* k) { return [k](const Args& a) -> kl::Status {
        auto r = a.string(k); return r ? kl::Status{} : std::move(r).take_error(); }; };
    auto opt = [](const char* k) { return [k](const Args& a) -> kl::Status {
        auto r = a.optional_string(k); return r ? kl::Status{} : std::move(r).take_error(); }; };
    auto f64 = [](const char* k) { return [k](const Args& a) -> kl::Status {
        auto r = a.f64(k); return r ? kl::Status{} : std::move(r).take_error(); }; };
    auto list = [](const char* k) { return [k](const Args& a) -> kl::Status {
        auto r = a.string_array(k); return r ? kl::Status{} : std::move(r).take_error(); }; };
    // Every case reads the key maxSamples for get_pcm_detail, so all errors share this prefix.
    const std::string pre = "invalid args `maxSamples` for command `get_pcm_detail`: ";
    // 7e2 is a JSON float, so it is refused as `700.0` although whole; 4294967296 is 2^32, one
    // past the u32 range. Null or an absent key is accepted by optional_string, and a top-level
    // array counts as missing the key.
    const Case cases[] = {
        {R"({"maxSamples": 4096})", u32("maxSamples"), ""},
        {R"({"maxSamples": -3})", u32("maxSamples"), "invalid value: integer `-3`, expected u32"},
        {R"({"maxSamples": 2.5})", u32("maxSamples"), "invalid type: floating point `2.5`, expected u32"},
        {R"({"maxSamples": 7e2})", u32("maxSamples"), "invalid type: floating point `700.0`, expected u32"},
        {R"({"maxSamples": 4294967296})", u32("maxSamples"), "invalid value: integer `4294967296`, expected u32"},
        {R"({"maxSamples": "12"})", u32("maxSamples"), "invalid type: string \"12\", expected u32"},
        {R"({})", u32("maxSamples"), "command get_pcm_detail missing required key maxSamples"},
        {R"({"maxSamples": true})", str("maxSamples"), "invalid type: boolean `true`, expected a string"},
        {R"({"maxSamples": {}})", str("maxSamples"), "invalid type: map, expected a string"},
        {R"({"maxSamples": null})", opt("maxSamples"), ""},
        {R"({})", opt("maxSamples"), ""},
        {R"({"maxSamples": 3})", opt("maxSamples"), "invalid type: integer `3`, expected a string"},
        {R"({"maxSamples": 3})", f64("maxSamples"), ""},
        {R"({"maxSamples": ["a", 1]})", list("maxSamples"), "invalid type: integer `1`, expected a string"},
        {R"([1, 2])", str("maxSamples"), "command get_pcm_detail missing required key maxSamples"},
    };
    for (const auto& c : cases) {
        Json j = Json::parse(c.args);
        // The command name here is the one every error text quotes.
        Args a{j, "get_pcm_detail"};
        kl::Status s = c.take(a);
        // The expected text is empty for cases that must be accepted.
        if (*c.error == 0) {
            EXPECT_TRUE(s.ok()) << c.args << ": " << s.error();
        } else {
            ASSERT_FALSE(s.ok()) << c.args;
            EXPECT_EQ(s.error(), pre + c.error) << c.args;
        }
    }
}

TEST(Dispatcher, MainThreadCommandsAnswerAtOnceAndTasksRunElsewhere) {
    kl::CommandTable table;
    std::thread::id body_thread;
    std::atomic<int> runs{0};
    // The body runs on the thread that calls invoke_handler and records that thread.
    table.add("echo_now", kl::RunsOn::MainThread, [&](const Args& a, kl::AppHandle&) -> kl::Result<kl::Answer> {
        auto text = a.string("text");
        if (!text) return std::move(text).take_error();
        ++runs;
        body_thread = std::this_thread::get_id();
        return kl::Answer::json(kl::Json(*text).dump());
    });
    // The task body waits on this shared future, so the test can show the call returns before the
    // body ends.
    std::promise<void> release;
    auto released = release.get_future().share();
    table.add("slow_task", kl::RunsOn::Task, [&, released](const Args& a, kl::AppHandle&) -> kl::Result<kl::Answer> {
        auto n = a.u32("n");
        if (!n) return std::move(n).take_error();
        released.wait();
        body_thread = std::this_thread::get_id();
        return kl::Answer::json(std::to_string(*n * 2));
    });
    kl::AppHandle app;

    std::string answer;
    // The call returns true for a known name, and a MainThread body has already answered before it
    // returns.
    EXPECT_TRUE(kl::invoke_handler({"echo_now", Json{{"text", "hi"}}, [&](kl::Result<kl::Answer> r) { answer = r ? r->body : r.error(); }},
                                   app, table));
    EXPECT_EQ(answer, "\"hi\"");
    EXPECT_EQ(body_thread, std::this_thread::get_id());

    // A bad argument answers the error and the body never runs.
    std::string err;
    kl::invoke_handler({"echo_now", Json{{"text", 1}}, [&](kl::Result<kl::Answer> r) { err = r.error(); }}, app, table);
    EXPECT_EQ(err, "invalid args `text` for command `echo_now`: invalid type: integer `1`, expected a string");
    // Still 1: decoding `text` failed before the counter was reached.
    EXPECT_EQ(runs, 1);

    // A task is taken at once and answers later from its own thread.
    std::promise<std::string> task_answer;
    EXPECT_TRUE(kl::invoke_handler(
        {"slow_task", Json{{"n", 21}}, [&](kl::Result<kl::Answer> r) { task_answer.set_value(r ? r->body : r.error()); }}, app, table));
    auto fut = task_answer.get_future();
    // No answer within 50 ms: the body is waiting on release, while invoke_handler has already
    // returned true.
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    // The task doubles its argument, 21 into 42.
    EXPECT_EQ(fut.get(), "42");
    // The task body wrote its own thread id, which differs from the test thread's.
    EXPECT_NE(body_thread, std::this_thread::get_id());

    // A body that throws answers an error instead of ending the process, on both paths.
    table.add("throws_now", kl::RunsOn::MainThread, [](const Args&, kl::AppHandle&) -> kl::Result<kl::Answer> {
        // The answer's error is the command name, " failed: " and the exception's message.
        throw std::bad_alloc();
    });
    table.add("throws_later", kl::RunsOn::Task, [](const Args&, kl::AppHandle&) -> kl::Result<kl::Answer> {
        throw std::runtime_error("boom");
    });
    std::string thrown;
    kl::invoke_handler({"throws_now", Json::object(), [&](kl::Result<kl::Answer> r) { thrown = r.error(); }}, app, table);
    EXPECT_EQ(thrown, "throws_now failed: std::bad_alloc");
    std::promise<std::string> later;
    kl::invoke_handler({"throws_later", Json::object(), [&](kl::Result<kl::Answer> r) { later.set_value(r.error()); }},
                       app, table);
    EXPECT_EQ(later.get_future().get(), "throws_later failed: boom");

    // Unknown names, letter case included, are not taken.
    bool answered = false;
    // Lookup matches letter case, so this name is unknown: the call returns false and the callback
    // never runs.
    EXPECT_FALSE(kl::invoke_handler({"Echo_Now", Json::object(), [&](kl::Result<kl::Answer>) { answered = true; }},
                                    app, table));
    EXPECT_FALSE(answered);
    // The text a host answers for an unknown name.
    EXPECT_EQ(kl::command_not_found("Echo_Now"), "Command Echo_Now not found");
}

// A body may send the start of its answer ahead. A host that passes heads on gets them
// first, in order, and the answer holds the rest; any other host gets the whole text in
// the answer. A failure after a head is the answer's error either way.
TEST(Dispatcher, HeadsGoAheadOrArePutBeforeTheAnswer) {
    kl::CommandTable table;
    table.add_headed("in_parts", kl::RunsOn::MainThread,
                     [](const Args& a, kl::AppHandle&, const kl::AnswerHead& head) -> kl::Result<kl::Answer> {
                         // Both heads go out before the body decides between success and failure.
                         head("[1,");
                         head("2,");
                         // Only the key's presence is tested, not its value.
                         if (a.find("fail")) return kl::make_error("broken after the head");
                         return kl::Answer::json("3]");
                     });
    kl::AppHandle app;
    struct Case {
        bool host_takes_heads;
        Json args;
        std::vector<std::string> heads;
        std::string answer;  // the body, or the error text
    };
    const Case cases[] = {
        {true, Json::object(), {"[1,", "2,"}, "3]"},
        {false, Json::object(), {}, "[1,2,3]"},
        {true, Json{{"fail", true}}, {"[1,", "2,"}, "broken after the head"},
        {false, Json{{"fail", true}}, {}, "broken after the head"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> heads;
        std::string answer;
        kl::Invocation inv{"in_parts", c.args, [&](kl::Result<kl::Answer> r) { answer = r ? r->body : r.error(); }};
        // Only an invocation with a head callback gets heads; without one, the heads are joined in
        // front of the answer body.
        if (c.host_takes_heads) inv.head = [&](std::string t) {
            // A head arriving after the answer callback would find `answer` already set.
            EXPECT_TRUE(answer.empty()) << "a head after the answer";
            heads.push_back(std::move(t));
        };
        // The body runs on the main thread, so heads and answer are both recorded before the
        // checks.
        ASSERT_TRUE(kl::invoke_handler(std::move(inv), app, table));
        EXPECT_EQ(heads, c.heads) << c.args.dump();
        EXPECT_EQ(answer, c.answer) << c.args.dump();
    }
}

// A NUL character in a path would cut the name short at the system's interface
// ("good.json\0.evil" naming good.json). Every path argument with one is refused with
// the command's error text, and the file or folder before the NUL is left as it was.
TEST(PathArgs, ANulCharacterIsRefusedBeforeAnythingIsOpened) {
    namespace fs = std::filesystem;
    kltest::TempDir home;
    const fs::path music = home / "Music";
    kltest::write_file(music / "good.json", "{\"scan\": 1}");
    kltest::write_file(music / "song.mp3", "not really audio, but present");
    const std::string good = (music / "good.json").string();
    const std::string song = (music / "song.mp3").string();
    const std::string vault = (home / "Vault").string();
    const std::string out = (home / "Out").string();
    // The length keeps the NUL, where a plain C string would end before it.
    const std::string nul = std::string("\0.evil", 6);
    const std::string text = ": path contains a NUL character";

    struct Case {
        const char* cmd;
        Json args;
        std::string error;
    };
    // In each case one path argument carries the NUL; the expected text is that command's own
    // failure text followed by the NUL reason.
    const Case cases[] = {
        {"read_json_log", {{"path", good + nul}}, "Failed to read log file" + text},
        {"open_url", {{"url", music.string() + nul}}, "Failed to open browser" + text},
        {"start_scan", {{"directories", {music.string(), music.string() + nul}}, {"settings", Json::object()}},
         "invalid args `directories` for command `start_scan`" + text},
        {"quarantine_file", {{"filePath", song + nul}, {"quarantineDir", vault}, {"sourceDir", music.string()}},
         "Failed to move file to quarantine" + text},
        {"quarantine_file", {{"filePath", song}, {"quarantineDir", vault + nul}, {"sourceDir", music.string()}},
         "Failed to move file to quarantine" + text},
        {"quarantine_file",
         {{"filePath", song}, {"quarantineDir", vault}, {"sourceDir", music.string()},
          {"originalRetainedPath", song + nul}, {"linkType", "Hardlink"}},
         "Failed to move file to quarantine" + text},
        {"restore_quarantined_file", {{"originalPath", song + nul}},
         "Failed to move file back to original location" + text},
        {"copy_metadata_tags", {{"srcPath", song + nul}, {"destPath", song}}, "Failed to read source tag" + text},
        {"copy_metadata_tags", {{"srcPath", song}, {"destPath", song + nul}}, "Failed to read destination tag" + text},
        {"export_directory", {{"sourceDir", music.string() + nul}, {"targetDir", out}, {"structureMode", "full"}},
         "Failed to copy file" + text},
        {"export_directory", {{"sourceDir", music.string()}, {"targetDir", out + nul}, {"structureMode", "full"}},
         "Failed to create destination directory" + text},
        {"play_audio_native", {{"filePath", song + nul}}, "Failed to open file" + text},
        {"generate_spectrogram_cmd", {{"filePath", song + nul}}, "Failed to open file" + text},
        {"stream_ape_as_wav", {{"filePath", song + nul}}, "Failed to open APE file" + text},
        {"get_waveform_analysis", {{"filePath", song + nul}}, "Could not open audio file" + text},
        {"get_pcm_detail",
         {{"filePath", song + nul}, {"centerSeconds", 1.0}, {"windowSeconds", 1.0}, {"maxSamples", 100}},
         "Could not open audio file" + text},
    };
    // The case's index is its id, so each answer can be matched to its case.
    std::vector<std::string> lines;
    for (size_t i = 0; i < std::size(cases); ++i)
        lines.push_back(Json{{"cmd", cases[i].cmd}, {"id", i}, {"args", cases[i].args}}.dump());
    // All cases run in one process with home as its home folder; status 0 means it survived them
    // all.
    auto r = kltest::run_invoke(home.path(), lines);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<size_t, Json> answers;
    // Lines without an id are not answers to these cases and are skipped.
    for (const Json& l : kltest::json_lines(r.out))
        if (l.contains("id")) answers[l["id"].get<size_t>()] = l;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].cmd) + " #" + std::to_string(i));
        ASSERT_TRUE(answers.count(i)) << r.out;
        // An answer without "err" reads as "", which fails the comparison.
        EXPECT_EQ(answers[i].value("err", ""), cases[i].error) << answers[i].dump();
    }
    // Nothing was moved, linked, created or recorded.
    EXPECT_EQ(kltest::read_file(song), "not really audio, but present");
    // Still one link: the Hardlink quarantine case made no link to the song.
    EXPECT_EQ(fs::hard_link_count(song), 1u);
    EXPECT_FALSE(fs::exists(vault));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(home / "Desktop"));  // no scan ran, so no scan log
}

}  // namespace
