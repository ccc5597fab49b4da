// The telemetry figures and their JSON form, and the loop on this machine's /proc and /sys.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/app.h"
#include "api/scan_codecs.h"
#include "api/scan_events.h"
#include "platform/system_info.h"
#include "scan/detail/telemetry.h"
#include "scan/telemetry.h"

namespace {

TEST(Telemetry, RatesAndIntervals) {
    // A 0.4 ms gap is raised to a 0.1 s interval, while 0.25 s passes through unchanged.
    EXPECT_FLOAT_EQ(kl::detail::telemetry_interval(0.0004), 0.1f);  // the first tick follows the set-up at once
    EXPECT_FLOAT_EQ(kl::detail::telemetry_interval(0.25), 0.25f);
    struct Case {
        uint64_t now, before;
        int steps;
        float t, expected;
    };
    // steps is the number of divisions by 1024. In the first case 2097152 bytes / 1024 / 1024 = 2
    // MiB, over 0.5 s = 4.0. In the second, 1024 bytes / 1024 = 1 KiB, over 0.1 s = 10.0. A
    // counter that falls or stands still gives 0.
    const Case cases[] = {
        {1048576 * 3, 1048576, 2, 0.5f, 4.0f},  // 2 MiB in half a second
        {2048, 1024, 1, 0.1f, 10.0f},           // 1 KiB in 0.1 s
        {100, 5000, 1, 0.2f, 0.0f},             // a counter that restarted
        {7, 7, 2, 0.2f, 0.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(kl::detail::telemetry_rate(c.now, c.before, c.steps, c.t), c.expected);
}

TEST(Telemetry, ProcessCpuOverTheIntervalAndNeverBeyondEveryProcessor) {
    struct Case {
        double now, before, elapsed;
        size_t processors;
        float expected;
    };
    // CPU time gained over the interval as a percentage: 0.5 s / 0.25 s = 200. The result is
    // capped at 100 per processor, with 0 processors taken as one; a falling total gives 0.
    const Case cases[] = {
        {12.01, 12.0, 0.00005, 8, 10.0f},  // first tick: one clock tick 50 us after the set-up counts over 0.1 s
        {12.5, 12.0, 0.25, 8, 200.0f},     // two processors busy
        {20.0, 12.0, 0.2, 8, 800.0f},      // more time than 8 processors have: all of them, no more
        {20.0, 12.0, 0.2, 0, 100.0f},      // processors unknown: one
        {11.0, 12.0, 0.2, 8, 0.0f},        // a total that fell
    };
    for (const auto& c : cases) {
        // The elapsed time goes through telemetry_interval as in the loop, so 50 us becomes 0.1 s
        // and 0.01 s of CPU gives 10.
        float t = kl::detail::telemetry_interval(c.elapsed);
        EXPECT_FLOAT_EQ(kl::detail::telemetry_process_cpu(c.now, c.before, t, c.processors), c.expected) << c.now;
    }
}

TEST(Telemetry, TickJsonKeepsKeyOrderAndDiskKinds) {
    kl::TelemetryTick t;
    t.cpu_usage = 12.5f;
    t.process_cpu = std::numeric_limits<float>::quiet_NaN();
    t.ram_used_mb = 40;
    t.ram_total_mb = 24000;
    t.system_ram_used_mb = 900;
    t.process_threads = 9;
    t.net_recv_kbs = 0.1f;
    // The third field maps true to HDD, false to SSD and nullopt to Unknown. The third name holds
    // a byte that is not valid UTF-8, and the expected output shows it replaced.
    t.disks = {kl::detail::disk_info({"root", "/", true}), kl::detail::disk_info({"Musik Platte", "/mnt/Musik Platte", false}),
               kl::detail::disk_info({"bad\xff", "/mnt/x", std::nullopt})};
    // Keys come in a fixed order, not sorted. A NaN process figure becomes null, and rates left
    // unset print as 0.0.
    EXPECT_EQ(kl::telemetry_tick_json(t),
              R"({"cpuUsage":12.5,"processCpu":null,"ramUsedMb":40,"ramTotalMb":24000,"systemRamUsedMb":900,)"
              R"("processThreads":9,"diskReadMbs":0.0,"diskWriteMbs":0.0,"netRecvKbs":0.1,"netSentKbs":0.0,)"
              R"("disks":[{"name":"root","mountPoint":"/","kind":"HDD"},)"
              R"({"name":"Musik Platte","mountPoint":"/mnt/Musik Platte","kind":"SSD"},)"
              "{\"name\":\"bad\xEF\xBF\xBD\",\"mountPoint\":\"/mnt/x\",\"kind\":\"Unknown\"}]}");
}

class CollectingSink : public kl::EventSink {
public:
    // The loop thread calls emit while the test thread may read, so the list is guarded by the
    // mutex.
    bool emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(event, std::move(payload));
        return true;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

TEST(Telemetry, LoopTicksAboutFiveTimesASecondUntilCancelled) {
    CollectingSink sink;
    kl::AppHandle app;
    app.events = &sink;
    auto control = std::make_shared<kl::ScanControl>();
    std::atomic<bool> stop{false};
    // Spinning until stop keeps about one processor busy, which should lift processCpu above 10 in
    // some tick.
    std::thread busy([&] {  // a processor's worth of work for the process figure
        volatile uint64_t x = 0;
        while (!stop) x = x + 1;
    });
    // The loop runs on its own thread with the app's sink; cancel() on the shared control ends it.
    std::thread loop(kl::telemetry_loop, kl::scan_events_to(app), control);
    // 1.1 s at about five ticks a second allows 4 to 7 events, leaving room for scheduling jitter.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    control->cancel();
    loop.join();
    // The busy thread stops only after the loop has joined, so every tick measured it.
    stop = true;
    busy.join();
    std::lock_guard lock(sink.mutex);
    EXPECT_GE(sink.events.size(), 4u);
    EXPECT_LE(sink.events.size(), 7u);
    auto tick = nlohmann::json::parse(sink.events.front().second);
    EXPECT_EQ(sink.events.front().first, "kestralune-telemetry-tick");
    EXPECT_GT(tick["ramTotalMb"].get<uint64_t>(), 0u);
    EXPECT_GT(tick["ramUsedMb"].get<uint64_t>(), 0u);
    EXPECT_GE(tick["processThreads"].get<uint32_t>(), 2u);  // the test's thread and the loop's
    EXPECT_TRUE(tick["disks"].is_array());
    // Each tick is checked against the same cap as the unit test: 100 per processor, with at least
    // one processor.
    const float all = 100.0f * static_cast<float>(std::max<size_t>(kl::processor_count(), 1));
    float highest = 0.0f;
    for (const auto& [name, payload] : sink.events) {
        float cpu = nlohmann::json::parse(payload)["processCpu"].get<float>();
        EXPECT_LE(cpu, all) << payload;
        highest = std::max(highest, cpu);
    }
    EXPECT_GT(highest, 10.0f);
}

}  // namespace
