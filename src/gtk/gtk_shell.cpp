/*
 * Builds and runs the GTK side of the shell. build_app opens the display and prepares the web
 * context, then run_app schedules window creation and the set-up hook and enters the GTK main
 * loop, which request_exit ends with a stored exit code. post_to_main is the way into the loop
 * from any thread: bring_forward, request_exit and the outbox's drain scheduling all go through
 * it. The web context gets its data and cache directories, the asset scheme, the injected page
 * scripts and the bridge wiring, with the window and app plugins appended after the builder's own.
 */
#include "gtk/gtk_shell.h"

#include <filesystem>
#include <string>

#include "api/setup.h"
#include "base/process_end.h"
#include "base/utf8.h"
#include "config/app_config.h"
#include "gtk/automation.h"
#include "gtk/gtk_app.h"
#include "platform/paths.h"

namespace kl::gtk {

// The job is owned by the idle source and runs once, because it returns G_SOURCE_REMOVE. The
// destroy notify then deletes it.
void post_to_main(std::function<void()> fn, int priority) {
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
    // Invalid sequences become U+FFFD replacement characters; valid input is returned without
    // calling GLib.
    g_autofree gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    return std::string(fixed);
}

namespace {

constexpr guint kPiecePauseMs = 2;

}  // namespace

GtkApp::GtkApp(shell::ShellBuilder b, const shell::AppContext& c, ShellOptions o)
    : builder(std::move(b)),
      context(c),
      options(o),
      outbox([this](bool resuming) {
          // A fresh drain is posted at default priority. A resuming drain waits kPiecePauseMs on a
          // timeout instead.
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

// The code is stored and the loop quit only on the loop's thread, and run_app then returns that
// code. The call itself always answers true.
bool GtkApp::request_exit(int code) {
    post_to_main([this, code] {
        exit_code = code;
        gtk_main_quit();
    });
    return true;
}

void GtkApp::close_windows_and_exit(int code) { end_process(code); }

void GtkApp::init_web_context() {
    std::string data_dir, cache_dir;
    // With no local app data directory, null is passed as the base data directory. The cache
    // directory is always set.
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
    // The asset scheme is marked secure and CORS-enabled so pages served from it can make requests
    // to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, config::kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config::kAssetScheme);

    // Nothing the page does turns into a download.
    g_signal_connect(web_context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);

    if (options.automation) allow_automation(this);

    content = webkit_user_content_manager_new();
    std::string pattern = std::string(config::kAssetScheme) + "://*/*";
    // Scripts are injected only into frames whose address matches the asset scheme; the list is
    // null-terminated as WebKit requires.
    const gchar* allow[] = {pattern.c_str(), nullptr};
    // A copy, so view_facts_script goes last without changing the builder's list.
    std::vector<std::string> scripts = builder.page_scripts;
    scripts.push_back(view_facts_script());
    for (const std::string& source : scripts) {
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
    // Answers false when the builder has no invoke hook; otherwise the hook's own result.
    bridge.invoke = [this](Invocation inv) { return builder.invoke && builder.invoke(std::move(inv), handle); };
}

Result<GtkApp*> build_app(shell::ShellBuilder builder, const shell::AppContext& context, ShellOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        // When DISPLAY is unset the message ends after the colon.
        return make_error(std::string("cannot open display: ") + (display ? display : ""));
    }
    g_set_prgname(config::kIdentifier);
    g_set_application_name(config::kProductName);
    auto* app = new GtkApp(std::move(builder), context, options);  // lives for the whole run
    app->init_web_context();
    return app;
}

void bring_forward(GtkApp* app) {
    post_to_main([app] {
        for (MainWindow* w : app->windows) {
            gtk_window_deiconify(w->window);
            gtk_window_present(w->window);
        }
    });
}

int run_app(GtkApp* app) {
    // A high-priority idle, so once the loop starts the window is created before other pending
    // default-priority work.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* a = static_cast<GtkApp*>(data);
            a->create_main_window();
            gdk_display_flush(gdk_display_get_default());  // the window reaches the screen first
            if (a->builder.setup) {
                // A failing set-up hook is passed to fail_setup, which ends the process with the
                // fatal set-up message.
                if (auto s = a->builder.setup(a->handle); !s) fail_setup(s.error());
            }
            return G_SOURCE_REMOVE;
        },
        app, nullptr);
    gtk_main();
    // The code stored by request_exit, or 0 if the loop ended without one.
    return app->exit_code;
}

}  // namespace kl::gtk
