// Kestralune: one process, one window. main assembles the shell (bridge key, the
// plugins "dialog", "updater" and "process", the set-up hook, the window-event handler,
// the command dispatcher), builds the application context on a thread of its own, then
// runs the event loop and ends with its exit code. No arguments are read. SIGTERM, SIGINT
// and SIGHUP end it as exit_application_gracefully does. Started on a data folder that
// another process owns, it brings that process's window forward and ends with 0, or,
// when there is none to bring, ends with the fatal set-up message.
#include <sodium.h>

#include <cstdio>
#include <string>

#include "api/command_table.h"
#include "api/scan_commands.h"
#include "api/setup.h"
#include "base/fatal.h"
#include "base/process_end.h"
#include "gtk/gtk_shell.h"
#include "platform/data_folder.h"
#include "shell/builder.h"
#include "shell/context.h"
#include "shell/window_events.h"

#ifdef KL_AUTOMATION
#include "e2e/e2e_hooks.h"
#endif

namespace {

kl::gtk::GtkApp* g_app = nullptr;

// Another process owns the data folder: its window comes forward in place of this one,
// which ends without having touched the folder.
[[noreturn]] void leave_to_the_owner(const std::string& why) {
    auto folder = kl::data_folder();
    if (!folder || !kl::ask_owner_to_come_forward(*folder)) kl::fail_setup(why);
    std::fprintf(stderr, "%s: its window was brought forward\n", why.c_str());
    kl::end_process(0);
}

}  // namespace

int main() {
    if (sodium_init() < 0) kl::fatal("failed to initialise the system's random source");

    kl::shell::ShellBuilder builder = kl::shell::default_shell_builder();
    builder.plugin(kl::gtk::dialog_plugin()).plugin(kl::shell::updater_plugin()).plugin(kl::shell::process_plugin());
    auto dispatch = [](kl::Invocation inv, kl::AppHandle& app) { return kl::invoke_handler(std::move(inv), app); };
    auto setup = [](kl::AppHandle& app) -> kl::Status {
        auto s = kl::setup_app(app);
        if (kl::is_already_running(s)) leave_to_the_owner(s.error());
        if (!s) return s;
        kl::exit_gracefully_on_termination_signals(app);
        // A second window started on this data folder brings this one forward instead.
        if (auto folder = kl::data_folder()) (void)kl::answer_come_forward_requests(*folder, [] { kl::gtk::bring_forward(g_app); });
        return s;
    };
    builder.setup_hook(setup).on_window_event(kl::shell::on_window_event).invoke_handler(dispatch);
    kl::gtk::ShellOptions options;
#ifdef KL_AUTOMATION
    options.automation = true;
    builder.invoke_handler(kl::e2e::with_test_commands(dispatch));
    kl::e2e::use_test_update_server(builder);
#endif

    kl::shell::ContextOutcome ctx = kl::shell::build_app_context_on_thread();
    switch (ctx.failure) {
        case kl::shell::ContextFailure::ThreadCreate:
            kl::fatal("unable to create thread with 8MiB stack: " + ctx.error);
        case kl::shell::ContextFailure::ThreadJoin:
            kl::fatal("failed to wait for the application context thread: " + ctx.error);
        case kl::shell::ContextFailure::Build:
            kl::fatal("failed to create the generated application context: " + ctx.error);
        case kl::shell::ContextFailure::None:
            break;
    }

    auto app = kl::gtk::build_app(std::move(builder), *ctx.context, options);
    if (!app) kl::fatal("error while running the application: " + app.error());
    g_app = *app;
    kl::end_process(kl::gtk::run_app(*app));
}
