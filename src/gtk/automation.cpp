/*
 * Turns on WebDriver automation for the app's web context and, when a session starts, gives it the
 * application's name and version and a way to get a web view. The session receives the first
 * window's view once per run; a later request, or one made with no window open, gets null.
 */
#include "gtk/automation.h"

#include "config/app_config.h"
#include "gtk/gtk_app.h"

namespace kl::gtk {

namespace {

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

void allow_automation(GtkApp* app) {
    webkit_web_context_set_automation_allowed(app->web_context, TRUE);
    // The app pointer reaches each session's handler, which reads and sets its window list and
    // flag.
    g_signal_connect(app->web_context, "automation-started", G_CALLBACK(on_automation_started), app);
}

}  // namespace kl::gtk
