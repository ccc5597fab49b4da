// The command bridge: every call from the page arrives here with the key it carries.
// A call without the key, or with a wrong one, is refused before anything else happens;
// shell commands ("plugin:NAME|op") pass the permissions, the application's own commands
// go to the dispatcher.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/command_table.h"
#include "shell/permissions.h"
#include "shell/shell_window.h"

namespace kl::shell {

struct PluginCall {
    std::string op;
    Json args;
    ShellWindow* window = nullptr;  // the calling window
    AppHandle* app = nullptr;
    Responder respond;
};

// Takes the call and answers it (now or later); false when the plugin has no such operation.
using PluginHandler = std::function<bool(PluginCall& call)>;

struct Plugin {
    std::string name;
    std::vector<std::string> page_scripts;  // added to every page at document start
    PluginHandler handle;
};

struct Bridge {
    std::string key;
    const PermissionTable* permissions = nullptr;
    const std::vector<Plugin>* plugins = nullptr;
    std::function<bool(Invocation)> invoke;  // the command dispatcher
    AppHandle* app = nullptr;
};

// The refusal for a call whose key is missing or wrong.
std::string key_refusal(std::string_view command);

// Handles one call. `key` is what the call carried (nullptr: none); `body` the argument
// object as JSON text (empty: no arguments). Exactly one answer reaches `respond`,
// except for commands that end the process first; a command that sends the start of its
// answer ahead hands it to `head` first (left empty, the answer holds it).
void dispatch_bridge_call(const Bridge& bridge, const std::string* key, std::string_view command,
                          std::string_view body, ShellWindow* window, Responder respond, AnswerHead head = {});

// The commands the command table marks RunsOn::OffTheLoop (they read or write files or
// decode): the bridge runs each on a thread of its own instead of the caller's (the event
// loop), so the window keeps painting meanwhile. Their answers are the same wherever they run.
bool runs_off_the_loop(std::string_view command);

// "plugin:dialog|message" -> {"dialog", "message"}; false when the name is not of that form.
bool split_shell_command(std::string_view command, std::string_view& plugin, std::string_view& op);

}  // namespace kl::shell
