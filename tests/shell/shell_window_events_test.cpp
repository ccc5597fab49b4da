// Closing the window: prevented and announced while a scan runs, let through otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan/session.h"
#include "shell/test_window.h"
#include "shell/window_events.h"

namespace kl::shell {
namespace {

// Keeps every event and payload in emission order and reports success, so a test can count exactly
// how many announcements a close caused.
struct RecordingSink : EventSink {
    std::vector<std::pair<std::string, std::string>> events;
    bool emit(std::string_view event, std::string payload) override {
        events.emplace_back(std::string(event), std::move(payload));
        return true;
    }
};

// Delivers one event and tells whether the close was prevented.
bool deliver(WindowEventKind kind, AppHandle& app, bool prevent_works = true) {
    TestWindow w;
    bool prevented = false;
    // The prevent callback records that it ran and returns prevent_works; returning false is what
    // drives the death test into the fatal path.
    WindowEvent ev{kind, [&] {
                       prevented = true;
                       return prevent_works;
                   }};
    on_window_event(w, ev, app);
    return prevented;
}

TEST(WindowClose, GoesAheadWhenIdlePreventedAndAnnouncedWhileAScanRuns) {
    RecordingSink sink;
    AppHandle app;
    app.events = &sink;
    // Registered with the app's states so the handler can find it; with no control set, no scan
    // counts as running.
    auto* scan = new ScanState();
    app.states.manage(scan);

    EXPECT_FALSE(deliver(WindowEventKind::CloseRequested, app));
    EXPECT_TRUE(sink.events.empty());

    // Giving the active scan a control is what makes a scan count as running here.
    scan->active_scan->control = std::make_shared<kl::ScanControl>();
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(deliver(WindowEventKind::CloseRequested, app));
        // Repeated close requests are each prevented and each add exactly one
        // "window-close-requested" event with payload "null".
        ASSERT_EQ(sink.events.size(), static_cast<size_t>(i)) << "one event per close request";
        EXPECT_EQ(sink.events.back(), (std::pair<std::string, std::string>{"window-close-requested", "null"}));
    }
    EXPECT_NE(scan->active_scan->control, nullptr) << "the control is looked at, never taken";

    // Other events are not judged, scan or not.
    for (auto kind : {WindowEventKind::Destroyed, WindowEventKind::Focused, WindowEventKind::Resized,
                      WindowEventKind::Moved, WindowEventKind::Other})
        EXPECT_FALSE(deliver(kind, app));
    // The count is still 3, so none of the other event kinds emitted anything.
    EXPECT_EQ(sink.events.size(), 3u);

    // After the scan ends (or is cancelled) the next close goes ahead.
    scan->active_scan->control.reset();
    EXPECT_FALSE(deliver(WindowEventKind::CloseRequested, app));
    EXPECT_EQ(sink.events.size(), 3u);
}

TEST(WindowClose, BeforeSetUpNothingIsRunning) {
    AppHandle app;
    // With no ScanState managed at all, the close goes ahead.
    EXPECT_FALSE(deliver(WindowEventKind::CloseRequested, app));
}

TEST(WindowClose, AFailedEmissionStillKeepsTheWindowOpen) {
    AppHandle app;  // no sink: every emission fails
    auto* scan = new ScanState();
    scan->active_scan->control = std::make_shared<kl::ScanControl>();
    app.states.manage(scan);
    EXPECT_TRUE(deliver(WindowEventKind::CloseRequested, app));
}

TEST(WindowCloseDeathTest, APreventThatFailsIsFatal) {
    // The threadsafe style re-runs the test binary for the death check. The child must exit with
    // code 101 and print the matching message.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AppHandle app;
    auto* scan = new ScanState();
    scan->active_scan->control = std::make_shared<kl::ScanControl>();
    app.states.manage(scan);
    EXPECT_EXIT(deliver(WindowEventKind::CloseRequested, app, false), testing::ExitedWithCode(101),
                "failed to prevent the window from closing");
}

}  // namespace
}  // namespace kl::shell
