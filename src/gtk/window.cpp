// The main window: the GTK window around the web view, its settings from the window
// configuration, what the view may do (navigation, new windows, dialogs, zoom, its
// context menu), and the shell's own window and app commands.
#include <algorithm>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "config/app_config.h"
#include "gtk/drag_and_drop.h"
#include "gtk/gtk_app.h"
#include "shell/assets.h"

namespace kl::gtk {

void MainWindow::request_close() {
    // Later, on the loop: never inside the WebKit callback that asked for it.
    post_to_main([this] {
        // The job can run after the window was destroyed, so it first checks the window is still
        // listed. The object itself stays allocated (see window_destroyed).
        if (std::find(app->windows.begin(), app->windows.end(), this) == app->windows.end()) return;
        bool prevented = false;
        // false marks this as not coming from delete-event; judge_close ignores that argument.
        app->judge_close(this, false, &prevented);
        // Destroying the widget emits destroy, which reaches window_destroyed through on_destroy.
        if (!prevented) gtk_widget_destroy(GTK_WIDGET(window));
    });
}

void MainWindow::minimize() { gtk_window_iconify(window); }
void MainWindow::maximize() { gtk_window_maximize(window); }
void MainWindow::unmaximize() { gtk_window_unmaximize(window); }
bool MainWindow::is_maximized() const { return gtk_window_is_maximized(window); }

void MainWindow::start_dragging() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    // The move drag starts at the pointer's current position with button 1. Without a seat or a
    // pointer, nothing happens.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

shell::WindowSize MainWindow::inner_size() const {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    return {w, h};
}

std::string MainWindow::title() const {
    const char* t = gtk_window_get_title(window);
    return t ? t : "";
}

// A false return means the plugin did not handle the call: there is no window, or the op is
// unknown.
shell::Plugin window_plugin() {
    shell::Plugin p;
    p.name = "window";
    p.handle = [](shell::PluginCall& call) -> bool {
        shell::ShellWindow* w = call.window;
        if (!w) return false;
        const std::string& op = call.op;
        if (op == "close") {
            // The answer is given before the close is requested, so it is queued ahead of the
            // window's possible destruction.
            call.respond(Answer::null());
            w->request_close();
        } else if (op == "minimize") {
            w->minimize();
            call.respond(Answer::null());
        } else if (op == "maximize") {
            w->maximize();
            call.respond(Answer::null());
        } else if (op == "unmaximize") {
            w->unmaximize();
            call.respond(Answer::null());
        } else if (op == "toggle_maximize") {
            if (w->is_maximized()) w->unmaximize(); else w->maximize();
            call.respond(Answer::null());
        } else if (op == "start_dragging") {
            w->start_dragging();
            call.respond(Answer::null());
        } else if (op == "is_maximized") {
            // Answer::json takes JSON text, so booleans are written as the literals true and
            // false, and strings go through json_string.
            call.respond(Answer::json(w->is_maximized() ? "true" : "false"));
        } else if (op == "is_minimized") {
            call.respond(Answer::json(w->is_minimized() ? "true" : "false"));
        } else if (op == "inner_size") {
            shell::WindowSize s = w->inner_size();
            std::string out;
            // The answer is an object with width and height fields; an 800 by 600 window gives
            // width 800 and height 600.
            JsonWriter(out).begin_object().field("width", s.width).field("height", s.height).end_object();
            call.respond(Answer::json(std::move(out)));
        } else if (op == "title") {
            call.respond(Answer::json(json_string(valid_utf8(w->title()))));
        } else {
            return false;
        }
        return true;
    };
    return p;
}

shell::Plugin app_plugin() {
    shell::Plugin p;
    p.name = "app";
    p.handle = [](shell::PluginCall& call) -> bool {
        // Version, name and identifier come from the build configuration as JSON strings; any
        // other op is left unhandled.
        if (call.op == "version") call.respond(Answer::json(json_string(config::kVersion)));
        else if (call.op == "name") call.respond(Answer::json(json_string(config::kProductName)));
        else if (call.op == "identifier") call.respond(Answer::json(json_string(config::kIdentifier)));
        else return false;
        return true;
    };
    return p;
}

namespace {

// The page and its frames never leave the embedded assets' origin.
bool allowed_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    // A prefix match only, so any URI outside the origin is refused, including one with a
    // different host on the same scheme.
    return u.substr(0, origin_prefix().size()) == origin_prefix();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // New-window requests are always ignored. Navigation leaving the origin is ignored too. Every
    // other decision returns FALSE and keeps WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        if (!allowed_uri(webkit_uri_request_get_uri(request))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// Returning null creates no new view, so window.open and similar requests open nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// When the page asks to close, for example through window.close, the request goes through
// request_close and the close judgement like any other.
void on_view_close(WebKitWebView*, gpointer data) { static_cast<MainWindow*>(data)->request_close(); }

void on_zoom_changed(GObject* obj, GParamSpec*, gpointer) {
    auto* view = WEBKIT_WEB_VIEW(obj);
    // Connected only when zoom hotkeys are off, and any zoom change is reset to 1.0. The reset
    // notifies again, and that second run sees 1.0 and stops.
    if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

// What the engine's context menu may offer: editing, the clipboard and spelling. Going
// back, forward, stopping or reloading, opening or downloading would replace or lose the
// page, which is the whole application.
bool kept_in_context_menu(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return true;
        default:
            return false;
    }
}

// Leaves the kept items, without separators at either end or two in a row; no menu at
// all when nothing is left.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Items to drop are collected first and removed after the walk, so the menu's item list is not
    // changed while it is being walked.
    std::vector<WebKitContextMenuItem*> drop;
    bool after_item = false;
    WebKitContextMenuItem* separator = nullptr;  // held until an item follows it
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        if (webkit_context_menu_item_is_separator(item)) {
            // A separator is dropped when no kept item came before it, or when one is already
            // held. Take Back, sep, Copy, sep, sep, Reload: Back and the first sep are dropped and
            // Copy is kept. The next sep is held and the one after it dropped. Reload is dropped,
            // and the held sep is dropped at the end, leaving only Copy.
            if (!after_item || separator) drop.push_back(item);
            else separator = item;
        } else if (kept_in_context_menu(webkit_context_menu_item_get_stock_action(item))) {
            after_item = true;
            separator = nullptr;
        } else {
            drop.push_back(item);
        }
    }
    if (separator) drop.push_back(separator);
    for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;  // TRUE: no menu
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    // The page's alert and confirm go through the dialog plugin; the engine's own
    // dialogs (reached only by bypassing them) are answered without showing anything.
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        // Confirm dialogs are answered no. Before-unload dialogs are answered yes, so leaving the
        // page is never blocked. Alerts and prompts are simply dismissed, and returning TRUE shows
        // nothing.
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
            break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
            break;
        default:
            break;
    }
    return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    // When the web process ends, the view is reloaded.
    webkit_web_view_reload(view);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    bool prevented = false;
    w->app->judge_close(w, true, &prevented);
    return prevented ? TRUE : FALSE;  // FALSE: GTK destroys the window
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    w->app->window_destroyed(w);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    // iconified follows every window-state event; FALSE lets other handlers run too.
    static_cast<MainWindow*>(data)->iconified = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

}  // namespace

// The second parameter is unused. prevent_close writes through the caller's local flag, so it is
// meant to be called only during builder.window_event, before judge_close returns.
void GtkApp::judge_close(MainWindow* w, bool, bool* prevented) {
    shell::WindowEvent ev;
    ev.kind = shell::WindowEventKind::CloseRequested;
    ev.prevent_close = [prevented] {
        *prevented = true;
        return true;
    };
    if (builder.window_event) builder.window_event(*w, ev, handle);
}

void GtkApp::window_destroyed(MainWindow* w) {
    auto it = std::find(windows.begin(), windows.end(), w);
    // A window that is not listed is ignored, so a second destroy does nothing. Lowering
    // view_count makes emit stop queueing once the last view is gone.
    if (it == windows.end()) return;
    windows.erase(it);
    --view_count;
    shell::WindowEvent ev;
    ev.kind = shell::WindowEventKind::Destroyed;
    if (builder.window_event) builder.window_event(*w, ev, handle);
    // The window object stays: a posted job may still name it, and it is checked
    // against the list before use.
    if (windows.empty()) gtk_main_quit();  // the last window closed: the loop ends with exit_code (0)
}

void GtkApp::create_main_window() {
    const config::WindowConfig& cfg = *context.window;
    // The windows list holds the MainWindow only as a raw pointer.
    auto* w = new MainWindow(this, std::string(cfg.label));

    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, cfg.devtools);
    // The page may not open windows by script, write console messages to stdout, navigate back or
    // forward by gesture, or reach across file URLs.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    // Each view shares the app's web context and user content manager. The automation flag comes
    // from the launch options.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings,
                                           "user-content-manager", content, "is-controlled-by-automation",
                                           options.automation ? TRUE : FALSE, nullptr));
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
    g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w);
    g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
    if (!cfg.zoom_hotkeys) g_signal_connect(w->view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), w);
    // Drag and drop is connected only when the window configuration enables it.
    if (cfg.drag_and_drop) connect_drag_and_drop(w);

    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w->window, std::string(cfg.title).c_str());
    gtk_window_set_default_size(w->window, cfg.width, cfg.height);
    GdkGeometry geometry{};
    geometry.min_width = cfg.min_width;
    geometry.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(w->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (cfg.centred) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(w->window, cfg.decorations);
    gtk_window_set_resizable(w->window, cfg.resizable);
    gtk_window_set_deletable(w->window, cfg.closable);
    gtk_window_set_skip_taskbar_hint(w->window, cfg.skip_taskbar);
    gtk_window_set_keep_above(w->window, cfg.always_on_top);
    gtk_window_set_keep_below(w->window, cfg.always_on_bottom);
    gtk_window_set_accept_focus(w->window, cfg.focusable);
    gtk_window_set_focus_on_map(w->window, cfg.focused);
    gtk_window_set_role(w->window, std::string(cfg.label).c_str());

    // g_bytes_new_static wraps context.icon_rgba without copying it, so that data must outlive the
    // pixbuf. The pixbuf is square RGBA with 8 bits per channel and a row stride of four bytes per
    // pixel.
    g_autoptr(GBytes) icon = g_bytes_new_static(context.icon_rgba.data(), context.icon_rgba.size());
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_bytes(icon, GDK_COLORSPACE_RGB, TRUE, 8, shell::kWindowIconSide,
                                                            shell::kWindowIconSide, shell::kWindowIconSide * 4);
    gtk_window_set_icon(w->window, pixbuf);

    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);

    // The window is listed and counted before the first load, so scheme requests and emits from
    // the starting page find it.
    windows.push_back(w);
    ++view_count;
    if (cfg.maximized) gtk_window_maximize(w->window);
    if (cfg.visible) {
        gtk_widget_show_all(GTK_WIDGET(w->window));
        if (cfg.focused) gtk_window_present(w->window);
    }
    // One leading slash is stripped: "/index.html" and "index.html" both load the origin prefix
    // followed by "index.html".
    std::string start = origin_prefix() + std::string(cfg.start_page.substr(cfg.start_page[0] == '/' ? 1 : 0));
    webkit_web_view_load_uri(w->view, start.c_str());
}

}  // namespace kl::gtk
