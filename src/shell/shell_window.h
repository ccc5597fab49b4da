// What the shell's commands and plugins may do with a window, without knowing the toolkit.
#pragma once

#include <string>
#include <string_view>

namespace kl::shell {

struct WindowSize {
    int width = 0;
    int height = 0;
};

class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    virtual const std::string& label() const = 0;
    // A close request, judged by the window-event handler like one from the window manager.
    virtual void request_close() = 0;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_minimized() const = 0;
    virtual void start_dragging() = 0;
    virtual WindowSize inner_size() const = 0;
    virtual std::string title() const = 0;
    // The toolkit's window, for plugins of the same toolkit (a GtkWindow*).
    virtual void* native_handle() = 0;
};

}  // namespace kl::shell
