/*
 * Collects plugins, hooks and page scripts on a builder, and defines the process plugin. Its exit
 * and restart operations answer the page first and then ask the event loop to end. Restart spawns
 * the executable path read at start-up, in a new session, before exiting.
 */
#include "shell/builder.h"

#include <glib.h>
#include <unistd.h>

#include <climits>

#include "platform/data_folder.h"
#include "shell/bridge_key.h"
#include "shell/executable_path.h"
#include "shell/page_scripts.h"

namespace kl::shell {

ShellBuilder& ShellBuilder::plugin(Plugin p) {
    // The scripts are appended after those already there, so the bridge script from
    // default_shell_builder stays first.
    for (const auto& s : p.page_scripts) page_scripts.push_back(s);
    plugins.push_back(std::move(p));
    return *this;
}

ShellBuilder& ShellBuilder::setup_hook(std::function<Status(AppHandle&)> fn) {
    setup = std::move(fn);
    return *this;
}

ShellBuilder& ShellBuilder::on_window_event(std::function<void(ShellWindow&, WindowEvent&, AppHandle&)> fn) {
    window_event = std::move(fn);
    return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(std::function<bool(Invocation, AppHandle&)> fn) {
    invoke = std::move(fn);
    return *this;
}

ShellBuilder default_shell_builder() {
    ShellBuilder b;
    b.bridge_key = draw_bridge_key();
    b.page_scripts.push_back(bridge_script(b.bridge_key));
    return b;
}

namespace {

// An absent or null "code" means 0. A large unsigned value such as 3000000000 is refused before
// its int64 reading is range-checked. -5 passes, and a float or a string falls through to the type
// error.
Result<int> exit_code_arg(const Args& args) {
    const Json* v = args.find("code");
    if (!v || v->is_null()) return 0;
    if (v->is_number_integer()) {
        auto n = v->get<int64_t>();
        if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT_MAX))
            return args.invalid("code", invalid_type(*v, "i32"));
        if (n >= INT_MIN && n <= INT_MAX) return static_cast<int>(n);
    }
    return args.invalid("code", invalid_type(*v, "i32"));
}

Status start_new_instance() {
    // The path read at start-up: an installed update has replaced the file there.
    const auto& exe_path = running_executable();
    if (!exe_path) return make_error("Failed to restart: " + exe_path.error());
    std::string exe = *exe_path;
    GError* err = nullptr;
    // No search flag is passed, so argv[0] must be the full path, which /proc/self/exe gives.
    gchar* argv[] = {exe.data(), nullptr};
    // The new instance waits for this one to let go of the data folder.
    hand_over_data_folders();
    // The new instance gets a session of its own: it must not end with whatever group
    // the old one belonged to.
    gboolean ok = g_spawn_async(
        nullptr, argv, nullptr, G_SPAWN_DEFAULT, [](gpointer) { setsid(); }, nullptr, nullptr, &err);
    if (!ok) {
        // No new instance was started, so the hand-over is withdrawn and this process carries on.
        hand_over_data_folders(false);
        std::string why = err->message;
        g_error_free(err);
        return make_error("Failed to restart: " + why);
    }
    return {};
}

}  // namespace

Plugin process_plugin() {
    (void)running_executable();  // read now, before anything can replace the file
    Plugin p;
    p.name = "process";
    p.handle = [](PluginCall& call) -> bool {
        std::string command = "plugin:process|" + call.op;
        Args args{call.args, command};
        if (call.op == "exit") {
            auto code = exit_code_arg(args);
            if (!code) {
                call.respond(std::move(code).take_error());
                return true;
            }
            // The page gets its null answer before the exit is requested.
            call.respond(Answer::null());
            // When request_exit returns false, the windows are closed and the process exits with
            // the same code.
            if (!call.app->loop->request_exit(*code)) call.app->loop->close_windows_and_exit(*code);
            return true;
        }
        if (call.op == "restart") {
            if (auto s = start_new_instance(); !s) {
                call.respond(std::move(s).take_error());
                return true;
            }
            call.respond(Answer::null());
            if (!call.app->loop->request_exit(0)) call.app->loop->close_windows_and_exit(0);
            return true;
        }
        // Any other op returns false, which the bridge turns into a command-not-found answer.
        return false;
    };
    return p;
}

}  // namespace kl::shell
