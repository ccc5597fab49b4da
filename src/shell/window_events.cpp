#include "shell/window_events.h"

#include <mutex>

#include "base/fatal.h"
#include "scan/session.h"

namespace kl::shell {

void on_window_event(ShellWindow&, WindowEvent& event, AppHandle& app) {
    if (event.kind != WindowEventKind::CloseRequested) return;
    ScanState* scan = app.states.get<ScanState>();
    if (!scan) return;  // before set-up nothing can be running
    bool running;
    {
        // Blocking is allowed here: tasks hold the slot only while they install or
        // withdraw a scan, never for its length.
        std::lock_guard lock(scan->active_scan->mutex);
        running = scan->active_scan->control != nullptr;
    }
    if (!running) return;
    if (!event.prevent_close || !event.prevent_close()) fatal("failed to prevent the window from closing");
    (void)app.emit(kCloseRequestedEvent, "null");
}

}  // namespace kl::shell
