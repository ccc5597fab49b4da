// The window-event handler: a close requested while a scan runs is prevented and the
// page is told with "window-close-requested"; otherwise the close goes ahead.
#pragma once

#include <functional>

#include "api/app.h"
#include "shell/shell_window.h"

namespace kl::shell {

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Resized, Moved, Other };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Other;
    // Keeps the window open; false when the window's event channel is gone.
    std::function<bool()> prevent_close;
};

inline constexpr const char* kCloseRequestedEvent = "window-close-requested";

void on_window_event(ShellWindow& window, WindowEvent& event, AppHandle& app);

}  // namespace kl::shell
