// The shell's state on the GTK side: the application with its web context and bridge, and
// each window with its web view. Shared by the files of the GTK shell only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gtk/gtk_shell.h"
#include "shell/bridge.h"
#include "shell/outbox.h"
#include "shell/shell_window.h"

namespace kl::gtk {

// Runs fn on the event-loop thread, always later (never inside the caller), from any thread.
void post_to_main(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT);

// The text itself when it is valid UTF-8, else with each bad sequence replaced.
std::string valid_utf8(std::string s);

// "scheme://host/": every page address of the embedded assets starts with it.
std::string origin_prefix();

class MainWindow;

class GtkApp : public EventSink, public EventLoop {
public:
    GtkApp(shell::ShellBuilder b, const shell::AppContext& c, ShellOptions o);

    bool emit(std::string_view event, std::string payload_json) override;
    bool request_exit(int code) override;
    [[noreturn]] void close_windows_and_exit(int code) override;

    void init_web_context();
    void create_main_window();
    void judge_close(MainWindow* w, bool from_window_manager, bool* prevented);
    void window_destroyed(MainWindow* w);
    void on_scheme_request(WebKitURISchemeRequest* req);
    void on_bridge_request(WebKitURISchemeRequest* req, const char* encoded_name);
    MainWindow* window_of_view(WebKitWebView* view);

    shell::ShellBuilder builder;
    const shell::AppContext& context;
    ShellOptions options;
    // Every answer and event for the page leaves through here, in the order it was put in.
    shell::Outbox outbox;
    AppHandle handle;
    shell::Bridge bridge;
    std::vector<shell::Plugin> all_plugins;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::vector<MainWindow*> windows;
    std::atomic<int> view_count{0};
    int exit_code = 0;
    bool automation_view_taken = false;
};

class MainWindow : public shell::ShellWindow {
public:
    MainWindow(GtkApp* a, std::string l) : app(a), label_(std::move(l)) {}

    const std::string& label() const override { return label_; }
    void request_close() override;
    void minimize() override;
    void maximize() override;
    void unmaximize() override;
    bool is_maximized() const override;
    bool is_minimized() const override { return iconified; }
    void start_dragging() override;
    shell::WindowSize inner_size() const override;
    std::string title() const override;
    void* native_handle() override { return window; }

    GtkApp* app;
    std::string label_;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool iconified = false;
    bool external_drag = false;  // a drag of files from outside is over the window
    int drop_x = 0, drop_y = 0;
};

// The shell's own commands: the page's title bar and read-only window and app queries.
shell::Plugin window_plugin();

// Whether the web view paints in software (no GPU to draw with, or WebKit told not to
// use it), and the page script that tells the page: window.__KESTRALUNE_VIEW__
// .softwarePainting. Frames that move are kept cheap there.
bool paints_in_software();
std::string view_facts_script();
shell::Plugin app_plugin();

}  // namespace kl::gtk
