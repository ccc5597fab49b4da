// The desktop shell over GTK 3 and WebKit2GTK: the configured window with its web view,
// the page server for the embedded assets, the command bridge and event delivery.
#pragma once

#include "base/result.h"
#include "shell/builder.h"
#include "shell/context.h"

namespace kl::gtk {

struct ShellOptions {
    // Lets WebKitWebDriver drive the window (test builds only).
    bool automation = false;
};

class GtkApp;

// Opens the display and prepares the web context; the window comes when the loop runs.
Result<GtkApp*> build_app(shell::ShellBuilder builder, const shell::AppContext& context, ShellOptions options);

// Runs the event loop on this thread: creates the window, runs the set-up hook (a failure
// ends the process with the fatal set-up message), then serves the page until the loop
// ends. Returns the loop's exit code.
int run_app(GtkApp* app);

// Shows the application's windows again and puts them in front; callable from any thread.
void bring_forward(GtkApp* app);

// The dialog plugin: message boxes, confirmations, file and folder pickers.
shell::Plugin dialog_plugin();

}  // namespace kl::gtk
