// The road back to the page: one ordered outbox for answers and events, large answers in
// pieces, and the commands that the bridge runs away from the event loop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/answer_pieces.h"
#include "shell/bridge.h"
#include "shell/outbox.h"
#include "shell/permissions.h"
#include "shell/test_window.h"

namespace kl::shell {
namespace {

// An outbox whose "loop" is this test: scheduled drains are counted and run by hand.
struct Loop {
    int scheduled = 0;
    int resumed = 0;
    // The outbox asks for a drain through this callback. The flag tells a first request (false)
    // from a request to go on after a partial delivery (true), and the two are counted apart.
    Outbox outbox{[this](bool resuming) { ++(resuming ? resumed : scheduled); }};
};

TEST(Outbox, DeliversInTheOrderPutWhicheverThreadsPut) {
    Loop loop;
    std::mutex m;
    std::vector<std::pair<int, int>> seen;  // (thread, sequence)
    std::vector<std::thread> threads;
    // Four threads put 500 items each, 2000 in all, while drains run at the same time.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                loop.outbox.put([&, t, i] {
                    std::lock_guard lock(m);
                    seen.emplace_back(t, i);
                    return true;
                });
        });
    }
    // Drains run meanwhile, as the loop would.
    for (int k = 0; k < 50; ++k) loop.outbox.drain();
    for (auto& th : threads) th.join();
    loop.outbox.drain();
    ASSERT_EQ(seen.size(), 2000u);
    // next[t] is the sequence number thread t must show next, so any reordering within one thread
    // fails.
    int next[4] = {0, 0, 0, 0};
    for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++) << "thread " << t << " was delivered out of order";
}

TEST(Outbox, APartDeliveryGoesOnLaterAndNothingOvertakesIt) {
    Loop loop;
    std::vector<std::string> log;
    int pieces = 0;
    // This item returns true only on its third call. Until then it is unfinished and stays at the
    // head of the outbox.
    loop.outbox.put([&] {
        log.push_back("piece " + std::to_string(++pieces));
        return pieces == 3;
    });
    loop.outbox.put([&] {
        log.push_back("event");
        return true;
    });
    // Two puts, one drain request: no second request while one is pending.
    EXPECT_EQ(loop.scheduled, 1) << "one drain asked for while the outbox holds work";
    loop.outbox.drain();
    EXPECT_EQ(log, (std::vector<std::string>{"piece 1"}));
    // A drain delivers one piece of the unfinished item, then asks to resume instead of passing to
    // the event behind it.
    EXPECT_EQ(loop.resumed, 1) << "the rest waits for a later turn of the loop";
    loop.outbox.put([&] {
        log.push_back("answer");
        return true;
    });
    EXPECT_EQ(loop.scheduled, 1) << "still scheduled: no second drain";
    loop.outbox.drain();
    // The second drain delivers piece 2 and asks to resume again. The third delivers piece 3, then
    // the event and the answer in put order.
    loop.outbox.drain();
    EXPECT_EQ(log, (std::vector<std::string>{"piece 1", "piece 2", "piece 3", "event", "answer"}));
    loop.outbox.drain();
    loop.outbox.put([] { return true; });
    // Once the outbox has emptied, the next put asks for a drain again, making two requests in
    // all.
    EXPECT_EQ(loop.scheduled, 2) << "an emptied outbox asks again for the next item";
}

TEST(Outbox, ADeliveryThatTurnsTheLoopDoesNotRunTheNextOneInsideItself) {
    Loop loop;
    std::vector<std::string> log;
    loop.outbox.put([&] {
        log.push_back("first begins");
        // A drain called from inside a delivery must not start the next item, or "second" would
        // come between begin and end.
        loop.outbox.drain();  // a nested turn of the loop
        log.push_back("first ends");
        return true;
    });
    loop.outbox.put([&] {
        log.push_back("second");
        return true;
    });
    loop.outbox.drain();
    EXPECT_EQ(log, (std::vector<std::string>{"first begins", "first ends", "second"}));
}

TEST(AnswerPieces, PiecesNeverCutAUtf8SequenceAndJoinToTheWhole) {
    // "é" is 2 bytes, "€" 3, "𝄞" 4.
    const std::string text = "ab\xC3\xA9" "c\xE2\x82\xAC" "d\xF0\x9D\x84\x9E" "e";
    for (size_t max : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{64}}) {
        std::string joined;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = answer_piece_end(text, at, max);
            ASSERT_GT(end, at);
            std::string piece = text.substr(at, end - at);
            // A byte of the form 10xxxxxx (b & 0xC0 == 0x80) continues a sequence. No piece may
            // start on one, and no cut may fall just before one.
            EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80) << "piece starts inside a sequence, max " << max;
            if (end < text.size()) {
                EXPECT_NE(static_cast<unsigned char>(text[end]) & 0xC0, 0x80) << "piece ends inside a sequence";
            }
            // With max 1, "é" still comes as one 2-byte piece. A piece exceeds max only when it is
            // a single sequence of up to 4 bytes.
            EXPECT_TRUE(piece.size() <= max || piece.size() <= 4) << "only one long sequence may exceed the size";
            joined += piece;
            at = end;
        }
        EXPECT_EQ(joined, text) << max;
    }
    // Asked at the end of the text, the function returns the end, so callers can loop on it.
    EXPECT_EQ(answer_piece_end(text, text.size(), 4), text.size());
}

TEST(AnswerPieces, OnlyPlainShortIdsAreTaken) {
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {
        {"lq3x-1a2b.17", true}, {"A_b-9.0", true},          {std::string(64, 'a'), true},
        {"", false},            {std::string(65, 'a'), false}, {"a b", false},
        {"a'b", false},         {"a\nb", false},              {"caf\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_piece_id(c.id), c.ok) << c.id;
}

// The commands that read or write files or decode run on a thread of their own; the rest
// on the caller's. Both answer the same way.
TEST(Bridge, FileAndDecodeCommandsRunAwayFromTheCallersThread) {
    PermissionTable permissions = configured_permissions();
    std::vector<Plugin> plugins;
    AppHandle app;
    Bridge bridge;
    bridge.key = "Hx0.Zz9-Aa1:Bb2+Cc3^";
    bridge.permissions = &permissions;
    bridge.plugins = &plugins;
    bridge.app = &app;
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::thread::id> ran_on;
    // Records the thread it ran on, under the mutex, because for some commands that is not the
    // test's thread.
    bridge.invoke = [&](Invocation inv) {
        {
            std::lock_guard lock(m);
            ran_on = std::this_thread::get_id();
        }
        // The arguments are echoed inside an array, so the answer shows they arrived unchanged.
        inv.respond(Answer::json("[" + inv.args.dump() + "]"));
        return true;
    };

    for (std::string_view cmd : {"get_waveform_analysis", "copy_metadata_tags", "get_quarantined_files",
                                 "clear_quarantine_database_records", "get_system_threads"}) {
        // Of these five, only get_system_threads stays on the caller's thread.
        const bool away = cmd != "get_system_threads";
        EXPECT_EQ(runs_off_the_loop(cmd), away) << cmd;
        ran_on.reset();
        std::optional<Result<Answer>> answer;
        TestWindow w;
        w.l = "main";
        dispatch_bridge_call(bridge, &bridge.key, cmd, R"({"filePath":"/x"})", &w, [&](Result<Answer> r) {
            std::lock_guard lock(m);
            answer.emplace(std::move(r));
            cv.notify_all();
        });
        std::unique_lock lock(m);
        // Answers from another thread arrive later, so the test waits up to 10 seconds. An inline
        // answer is already set, and the wait returns at once.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); })) << cmd;
        ASSERT_TRUE(answer->ok()) << cmd;
        EXPECT_EQ((*answer)->body, R"([{"filePath":"/x"}])") << cmd;
        // The command ran elsewhere exactly when it is one of those run away from the loop.
        EXPECT_EQ(*ran_on != std::this_thread::get_id(), away) << cmd;
    }
}

}  // namespace
}  // namespace kl::shell
