#include "gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/setup.h"
#include "base/json_writer.h"
#include "base/process_end.h"
#include "base/utf8.h"
#include "config/app_config.h"
#include "platform/paths.h"
#include "shell/answer_pieces.h"
#include "shell/bridge_key.h"
#include "shell/outbox.h"
#include "shell/page_scripts.h"

namespace kl::gtk {

namespace {

// Runs fn on the event-loop thread, always later (never inside the caller), from any thread.
void post_to_main(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT) {
    auto* job = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string valid_utf8(std::string s) {
    if (is_valid_utf8(s)) return s;
    g_autofree gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    return std::string(fixed);
}

constexpr guint kPiecePauseMs = 2;

std::string origin_prefix() { return std::string(config::kAssetScheme) + "://" + config::kAssetHost + "/"; }

// Answers a page-server request with these bytes (and one more header when named).
void finish_request(WebKitURISchemeRequest* req, int status, const char* mime, std::string body,
                    const char* header = nullptr, const std::string& header_value = {}) {
    auto* holder = new std::string(std::move(body));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                                         [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, mime);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (header) soup_message_headers_append(headers, header, header_value.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
}

// The request body, read whole (the page's argument object).
Result<std::string> read_body(WebKitURISchemeRequest* req) {
    g_autoptr(GInputStream) in = webkit_uri_scheme_request_get_http_body(req);
    std::string out;
    if (!in) return out;
    char buf[65536];
    for (;;) {
        g_autoptr(GError) err = nullptr;
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &err);
        if (n < 0) return make_error(err ? err->message : "read failed");
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// One bridge request waiting for its answer. Finished exactly once, on the event-loop
// thread; a request dropped without an answer is finished with an error.
struct PendingRequest {
    WebKitURISchemeRequest* req;
    std::atomic<bool> answered{false};

    explicit PendingRequest(WebKitURISchemeRequest* r) : req(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
    ~PendingRequest() {
        WebKitURISchemeRequest* r = req;
        bool unanswered = !answered.load();
        post_to_main([r, unanswered] {
            if (unanswered)
                finish_request(r, 500, "application/json", json_string("the command ended without an answer"));
            g_object_unref(r);
        });
    }
};

void answer_request(WebKitURISchemeRequest* req, Result<Answer> r, int error_status) {
    if (!r.ok()) {
        finish_request(req, error_status, "application/json", json_string(valid_utf8(r.error())));
    } else if (r->raw) {
        finish_request(req, 200, "application/octet-stream", std::move(r->body));
    } else {
        finish_request(req, 200, "application/json", std::move(r->body));
    }
}

}  // namespace

class MainWindow;

class GtkApp : public EventSink, public EventLoop {
public:
    GtkApp(shell::ShellBuilder b, const shell::AppContext& c, ShellOptions o)
        : builder(std::move(b)),
          context(c),
          options(o),
          outbox([this](bool resuming) {
              if (!resuming) return post_to_main([this] { outbox.drain(); });
              // The next piece of a large answer a little later: the web view handles each
              // piece as it comes instead of a pile of them in one go.
              g_timeout_add(kPiecePauseMs, [](gpointer self) -> gboolean {
                  static_cast<GtkApp*>(self)->outbox.drain();
                  return G_SOURCE_REMOVE;
              }, this);
          }) {
        handle.events = this;
        handle.loop = this;
    }

    bool emit(std::string_view event, std::string payload_json) override;
    bool request_exit(int code) override {
        post_to_main([this, code] {
            exit_code = code;
            gtk_main_quit();
        });
        return true;
    }
    [[noreturn]] void close_windows_and_exit(int code) override { end_process(code); }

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
    void request_close() override {
        // Later, on the loop: never inside the WebKit callback that asked for it.
        post_to_main([this] {
            if (std::find(app->windows.begin(), app->windows.end(), this) == app->windows.end()) return;
            bool prevented = false;
            app->judge_close(this, false, &prevented);
            if (!prevented) gtk_widget_destroy(GTK_WIDGET(window));
        });
    }
    void minimize() override { gtk_window_iconify(window); }
    void maximize() override { gtk_window_maximize(window); }
    void unmaximize() override { gtk_window_unmaximize(window); }
    bool is_maximized() const override { return gtk_window_is_maximized(window); }
    bool is_minimized() const override { return iconified; }
    void start_dragging() override {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    }
    shell::WindowSize inner_size() const override {
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        return {w, h};
    }
    std::string title() const override {
        const char* t = gtk_window_get_title(window);
        return t ? t : "";
    }
    void* native_handle() override { return window; }

    GtkApp* app;
    std::string label_;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool iconified = false;
    bool external_drag = false;  // a drag of files from outside is over the window
    int drop_x = 0, drop_y = 0;
};

namespace {

// The shell's own commands: the page's title bar and read-only window and app queries.
shell::Plugin window_plugin() {
    shell::Plugin p;
    p.name = "window";
    p.handle = [](shell::PluginCall& call) -> bool {
        shell::ShellWindow* w = call.window;
        if (!w) return false;
        const std::string& op = call.op;
        if (op == "close") {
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
            call.respond(Answer::json(w->is_maximized() ? "true" : "false"));
        } else if (op == "is_minimized") {
            call.respond(Answer::json(w->is_minimized() ? "true" : "false"));
        } else if (op == "inner_size") {
            shell::WindowSize s = w->inner_size();
            std::string out;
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
        if (call.op == "version") call.respond(Answer::json(json_string(config::kVersion)));
        else if (call.op == "name") call.respond(Answer::json(json_string(config::kProductName)));
        else if (call.op == "identifier") call.respond(Answer::json(json_string(config::kIdentifier)));
        else return false;
        return true;
    };
    return p;
}

void emit_to_view(WebKitWebView* view, const std::string& event, const std::string& payload) {
    // The payload travels as a string argument and is parsed by the page; it is never
    // part of the script's text.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(
        view, "const b = window.__KESTRALUNE__; if (b) b._deliver(name, payload);", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void send_piece(WebKitWebView* view, const std::string& id, std::string_view text) {
    // Passed as string arguments, like an event's payload; the text is valid UTF-8.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "id", g_variant_new_string(id.c_str()));
    g_variant_builder_add(&args, "{sv}", "text", g_variant_new_take_string(g_strndup(text.data(), text.size())));
    webkit_web_view_call_async_javascript_function(view, "const b = window.__KESTRALUNE__; if (b) b._piece(id, text);",
                                                   -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

std::string position_json(int x, int y) {
    std::string out;
    JsonWriter(out).begin_object().field("x", x).field("y", y).end_object();
    return out;
}

bool has_uri_list(GdkDragContext* ctx) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
}

// Only drags from outside the application that carry files are the shell's; everything
// else (text or links dragged inside the page) stays with the web view.
bool is_file_drag(GtkWidget* widget, GdkDragContext* ctx) {
    return gtk_drag_get_source_widget(ctx) == nullptr && has_uri_list(ctx);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    if (!is_file_drag(widget, ctx)) return FALSE;
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    w->external_drag = true;
    std::string payload = "{\"position\":" + position_json(x, y) + "}";
    (void)w->app->emit("window-drag-over", payload);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint time, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    if (!w->external_drag) return;
    w->external_drag = false;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    (void)w->app->emit("window-drag-leave", "null");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    if (!is_file_drag(widget, ctx)) return FALSE;
    w->drop_x = x;
    w->drop_y = y;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint info,
                           guint time, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    if (!is_file_drag(widget, ctx)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::string payload;
    JsonWriter jw(payload);
    jw.begin_object().key("paths").begin_array();
    if (g_auto(GStrv) uris = gtk_selection_data_get_uris(sel)) {
        for (gchar** u = uris; *u; ++u) {
            g_autofree gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
            // A path that is not UTF-8 cannot travel to the page without naming another file.
            if (path && is_valid_utf8(path)) jw.value(std::string_view(path));
        }
    }
    jw.end_array().key("position").raw(position_json(w->drop_x, w->drop_y)).end_object();
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    (void)w->app->emit("window-drag-drop", payload);
}

// The page and its frames never leave the embedded assets' origin.
bool allowed_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u.substr(0, origin_prefix().size()) == origin_prefix();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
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

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_view_close(WebKitWebView*, gpointer data) { static_cast<MainWindow*>(data)->request_close(); }

void on_zoom_changed(GObject* obj, GParamSpec*, gpointer) {
    auto* view = WEBKIT_WEB_VIEW(obj);
    if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    // The page's alert and confirm go through the dialog plugin; the engine's own
    // dialogs (reached only by bypassing them) are answered without showing anything.
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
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
    static_cast<MainWindow*>(data)->iconified = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    if (app->windows.empty() || app->automation_view_taken) return nullptr;
    app->automation_view_taken = true;
    return app->windows.front()->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, config::kProductName);
    webkit_application_info_set_version(info, 2, 1, 20);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

bool GtkApp::emit(std::string_view event, std::string payload_json) {
    if (view_count.load() == 0) return false;
    outbox.put([this, name = valid_utf8(std::string(event)), payload = valid_utf8(std::move(payload_json))] {
        for (MainWindow* w : windows) emit_to_view(w->view, name, payload);
        return true;
    });
    return true;
}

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

MainWindow* GtkApp::window_of_view(WebKitWebView* view) {
    for (MainWindow* w : windows)
        if (w->view == view) return w;
    return nullptr;
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const char* path = webkit_uri_scheme_request_get_path(req);
    if (!uri || std::string_view(uri).substr(0, origin_prefix().size()) != origin_prefix() || !path) {
        finish_request(req, 404, "text/plain", "Not Found");
        return;
    }
    std::string_view p(path);
    if (p.substr(0, shell::kBridgePath.size()) == shell::kBridgePath) {
        on_bridge_request(req, path + shell::kBridgePath.size());
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        finish_request(req, 405, "text/plain", "Method Not Allowed");
        return;
    }
    shell::AssetResponse r = shell::serve_asset(context.assets, p, context.window->start_page);
    finish_request(req, r.status, r.mime.c_str(), std::move(r.body));
}

void GtkApp::on_bridge_request(WebKitURISchemeRequest* req, const char* encoded_name) {
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    if (!method || std::strcmp(method, "POST") != 0) {
        finish_request(req, 405, "application/json", json_string("the command bridge takes POST requests"));
        return;
    }
    g_autofree gchar* decoded = g_uri_unescape_string(encoded_name, nullptr);
    if (!decoded || !is_valid_utf8(decoded)) {
        finish_request(req, 400, "application/json", json_string("the command name is not valid text"));
        return;
    }
    std::string name(decoded);

    std::optional<std::string> key;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req)) {
        if (const char* k = soup_message_headers_get_one(headers, shell::kBridgeKeyHeader)) key = std::string(k);
    }
    auto body = read_body(req);
    if (!body) {
        finish_request(req, 400, "application/json", json_string("Failed to read the command's arguments: " + body.error()));
        return;
    }
    MainWindow* window = window_of_view(webkit_uri_scheme_request_get_web_view(req));
    if (!window) {
        finish_request(req, 403, "application/json", json_string(shell::key_refusal(name)));
        return;
    }

    std::string pieces_id;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req)) {
        const char* id = soup_message_headers_get_one(headers, shell::kAnswerPiecesHeader);
        if (id && shell::valid_piece_id(id)) pieces_id = id;
    }

    auto pending = std::make_shared<PendingRequest>(req);
    bool key_ok = key && shell::bridge_key_matches(bridge.key, *key);
    Responder respond = [this, pending, key_ok, pieces_id](Result<Answer> r) {
        if (pending->answered.exchange(true)) return;
        int error_status = key_ok ? 400 : 403;
        if (pieces_id.empty() || !r.ok() || r->raw || !is_valid_utf8(r->body)) {
            auto shared = std::make_shared<Result<Answer>>(std::move(r));
            outbox.put([pending, shared, error_status] {
                answer_request(pending->req, std::move(*shared), error_status);
                return true;
            });
            return;
        }
        // One piece per turn of the loop; the empty response once every piece is out.
        auto body = std::make_shared<std::string>(std::move(r->body));
        auto at = std::make_shared<size_t>(0);
        outbox.put([this, pending, body, at, pieces_id] {
            MainWindow* w = window_of_view(webkit_uri_scheme_request_get_web_view(pending->req));
            if (w && *at < body->size()) {
                size_t end = shell::answer_piece_end(*body, *at);
                send_piece(w->view, pieces_id, std::string_view(*body).substr(*at, end - *at));
                *at = end;
                if (*at < body->size()) return false;
            }
            finish_request(pending->req, 200, "application/json", {}, shell::kAnswerPiecesHeader, pieces_id);
            return true;
        });
    };
    shell::dispatch_bridge_call(bridge, key ? &*key : nullptr, name, *body, window, std::move(respond));
}

void GtkApp::init_web_context() {
    std::string data_dir, cache_dir;
    if (auto base = local_app_data_dir(); base) data_dir = (*base / config::kIdentifier / "webview").string();
    cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / config::kIdentifier / "webview").string();
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory", cache_dir.c_str(),
        nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    webkit_web_context_register_uri_scheme(
        web_context, config::kAssetScheme,
        [](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkApp*>(self)->on_scheme_request(req); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, config::kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config::kAssetScheme);

    // Nothing the page does turns into a download.
    g_signal_connect(web_context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);

    if (options.automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    content = webkit_user_content_manager_new();
    std::string pattern = std::string(config::kAssetScheme) + "://*/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    for (const std::string& source : builder.page_scripts) {
        g_autoptr(WebKitUserScript) script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
    }

    all_plugins = builder.plugins;
    all_plugins.push_back(window_plugin());
    all_plugins.push_back(app_plugin());
    bridge.key = builder.bridge_key;
    bridge.permissions = &context.permissions;
    bridge.plugins = &all_plugins;
    bridge.app = &handle;
    bridge.invoke = [this](Invocation inv) { return builder.invoke && builder.invoke(std::move(inv), handle); };
}

void GtkApp::create_main_window() {
    const config::WindowConfig& cfg = *context.window;
    auto* w = new MainWindow(this, std::string(cfg.label));

    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, cfg.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings,
                                           "user-content-manager", content, "is-controlled-by-automation",
                                           options.automation ? TRUE : FALSE, nullptr));
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
    g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
    if (!cfg.zoom_hotkeys) g_signal_connect(w->view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), w);
    if (cfg.drag_and_drop) {
        g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
        g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
        g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
        g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
    }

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

    g_autoptr(GBytes) icon = g_bytes_new_static(context.icon_rgba.data(), context.icon_rgba.size());
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_bytes(icon, GDK_COLORSPACE_RGB, TRUE, 8, shell::kWindowIconSide,
                                                            shell::kWindowIconSide, shell::kWindowIconSide * 4);
    gtk_window_set_icon(w->window, pixbuf);

    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);

    windows.push_back(w);
    ++view_count;
    if (cfg.maximized) gtk_window_maximize(w->window);
    if (cfg.visible) {
        gtk_widget_show_all(GTK_WIDGET(w->window));
        if (cfg.focused) gtk_window_present(w->window);
    }
    std::string start = origin_prefix() + std::string(cfg.start_page.substr(cfg.start_page[0] == '/' ? 1 : 0));
    webkit_web_view_load_uri(w->view, start.c_str());
}

Result<GtkApp*> build_app(shell::ShellBuilder builder, const shell::AppContext& context, ShellOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return make_error(std::string("cannot open display: ") + (display ? display : ""));
    }
    g_set_prgname(config::kIdentifier);
    g_set_application_name(config::kProductName);
    auto* app = new GtkApp(std::move(builder), context, options);  // lives for the whole run
    app->init_web_context();
    return app;
}

int run_app(GtkApp* app) {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* a = static_cast<GtkApp*>(data);
            a->create_main_window();
            gdk_display_flush(gdk_display_get_default());  // the window reaches the screen first
            if (a->builder.setup) {
                if (auto s = a->builder.setup(a->handle); !s) fail_setup(s.error());
            }
            return G_SOURCE_REMOVE;
        },
        app, nullptr);
    gtk_main();
    return app->exit_code;
}

}  // namespace kl::gtk
