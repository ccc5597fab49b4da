// Name matching, argument decoding and where commands run.
#include <gtest/gtest.h>

#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "api/command_table.h"

namespace {

using kl::Args;
using kl::Json;

TEST(Args, DecodingErrorsNameTheKeyTheCommandAndTheCause) {
    struct Case {
        const char* args;
        std::function<kl::Status(const Args&)> take;
        const char* error;  // "" when accepted
    };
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
    const std::string pre = "invalid args `maxSamples` for command `get_pcm_detail`: ";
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
        Args a{j, "get_pcm_detail"};
        kl::Status s = c.take(a);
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
    table.add("echo_now", kl::RunsOn::MainThread, [&](const Args& a, kl::AppHandle&) -> kl::Result<kl::Answer> {
        auto text = a.string("text");
        if (!text) return std::move(text).take_error();
        ++runs;
        body_thread = std::this_thread::get_id();
        return kl::Answer::json(kl::Json(*text).dump());
    });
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
    EXPECT_TRUE(kl::invoke_handler({"echo_now", Json{{"text", "hi"}}, [&](kl::Result<kl::Answer> r) { answer = r ? r->body : r.error(); }},
                                   app, table));
    EXPECT_EQ(answer, "\"hi\"");
    EXPECT_EQ(body_thread, std::this_thread::get_id());

    // A bad argument answers the error and the body never runs.
    std::string err;
    kl::invoke_handler({"echo_now", Json{{"text", 1}}, [&](kl::Result<kl::Answer> r) { err = r.error(); }}, app, table);
    EXPECT_EQ(err, "invalid args `text` for command `echo_now`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(runs, 1);

    // A task is taken at once and answers later from its own thread.
    std::promise<std::string> task_answer;
    EXPECT_TRUE(kl::invoke_handler(
        {"slow_task", Json{{"n", 21}}, [&](kl::Result<kl::Answer> r) { task_answer.set_value(r ? r->body : r.error()); }}, app, table));
    auto fut = task_answer.get_future();
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(fut.get(), "42");
    EXPECT_NE(body_thread, std::this_thread::get_id());

    // A body that throws answers an error instead of ending the process, on both paths.
    table.add("throws_now", kl::RunsOn::MainThread, [](const Args&, kl::AppHandle&) -> kl::Result<kl::Answer> {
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
    EXPECT_FALSE(kl::invoke_handler({"Echo_Now", Json::object(), [&](kl::Result<kl::Answer>) { answered = true; }},
                                    app, table));
    EXPECT_FALSE(answered);
    EXPECT_EQ(kl::command_not_found("Echo_Now"), "Command Echo_Now not found");
}

}  // namespace
