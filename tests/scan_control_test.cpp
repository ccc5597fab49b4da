// The scan control and the worker crew: pause holds every waiter until resume or cancel,
// a cancel ends every wait at once, and a crew's wait ends when its workers have ended or
// at a cancel, leaving them to stop on their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/scan_control.h"
#include "base/worker_threads.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ScanControl, PauseHoldsWaitersUntilResumeOrCancel) {
    kl::ScanControl c;
    EXPECT_TRUE(c.wait_while_paused());  // not paused: at once
    EXPECT_FALSE(c.wait_for_cancel(10ms));

    struct Case {
        const char* name;
        bool cancel;  // else resume
    };
    for (const Case& k : {Case{"resumed", false}, Case{"cancelled", true}}) {
        SCOPED_TRACE(k.name);
        auto control = std::make_shared<kl::ScanControl>();
        control->set_paused(true);
        auto a = std::async(std::launch::async, [&] { return control->wait_while_paused(); });
        auto b = std::async(std::launch::async, [&] { return control->wait_while_paused(); });
        EXPECT_EQ(a.wait_for(100ms), std::future_status::timeout);
        const auto at = Clock::now();
        if (k.cancel) control->cancel();
        else control->set_paused(false);
        ASSERT_EQ(a.wait_for(2s), std::future_status::ready);
        ASSERT_EQ(b.wait_for(2s), std::future_status::ready);
        EXPECT_LT(Clock::now() - at, 500ms);
        EXPECT_EQ(a.get(), !k.cancel);
        EXPECT_EQ(b.get(), !k.cancel);
        EXPECT_EQ(control->cancelled(), k.cancel);
    }

    kl::ScanControl d;
    auto waiter = std::async(std::launch::async, [&] { return d.wait_for_cancel(10s); });
    std::this_thread::sleep_for(20ms);
    const auto at = Clock::now();
    d.cancel();
    EXPECT_TRUE(waiter.get());
    EXPECT_LT(Clock::now() - at, 500ms);
}

TEST(WorkerCrew, WaitEndsWhenTheWorkersEndOrAtACancel) {
    auto control = std::make_shared<kl::ScanControl>();
    {
        std::atomic<int> done{0};
        kl::WorkerCrew crew(control, 2 * 1024 * 1024);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(crew.start([&done, i] {
                std::this_thread::sleep_for(std::chrono::milliseconds(10 * i));
                if (i == 3) throw std::runtime_error("a worker's fault");
                done.fetch_add(1);
            }));
        }
        EXPECT_EQ(crew.size(), 4u);
        EXPECT_TRUE(crew.wait());
        crew.join();
        EXPECT_EQ(done.load(), 3);
    }

    // A cancel ends the wait although a worker still runs; the worker keeps what it holds.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<int>(7);
    kl::WorkerCrew crew(control);
    ASSERT_TRUE(crew.start([release, held] {
        while (!release->load()) std::this_thread::sleep_for(1ms);
    }));
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        control->cancel();
    });
    const auto start = Clock::now();
    EXPECT_FALSE(crew.wait());
    EXPECT_LT(Clock::now() - start, 1s);
    crew.detach();
    canceller.join();
    EXPECT_GE(held.use_count(), 2);  // the worker's copy is still alive
    release->store(true);
}
