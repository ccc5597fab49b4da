// The shell builder: everything registered before the event loop runs, in the order
// of registration.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/app.h"
#include "api/command_table.h"
#include "shell/bridge.h"
#include "shell/window_events.h"

namespace kl::shell {

struct ShellBuilder {
    std::string bridge_key;                 // drawn when the builder is made
    std::vector<std::string> page_scripts;  // the shell's own scripts, then each plugin's
    std::vector<Plugin> plugins;
    std::function<Status(AppHandle&)> setup;
    std::function<void(ShellWindow&, WindowEvent&, AppHandle&)> window_event;
    std::function<bool(Invocation, AppHandle&)> invoke;

    ShellBuilder& plugin(Plugin p);
    ShellBuilder& setup_hook(std::function<Status(AppHandle&)> fn);
    ShellBuilder& on_window_event(std::function<void(ShellWindow&, WindowEvent&, AppHandle&)> fn);
    ShellBuilder& invoke_handler(std::function<bool(Invocation, AppHandle&)> fn);
};

// A builder with its defaults: a fresh bridge key and the bridge script carrying it.
ShellBuilder default_shell_builder();

// The updater plugin: endpoint and public key from the configuration.
Plugin updater_plugin();
// The process plugin: exit with a code, restart as a new process.
Plugin process_plugin();

}  // namespace kl::shell
