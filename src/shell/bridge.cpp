/*
 * Checks each page call's key and parses its JSON arguments. It then either routes
 * "plugin:NAME|op" calls through the plugin list and the permission table, or hands the rest to
 * the dispatcher, on the loop or on a detached thread. Each refusal here answers through respond
 * and returns at once.
 */
#include "shell/bridge.h"

#include <memory>

#include "base/json_nesting.h"
#include "base/worker_threads.h"
#include "shell/bridge_key.h"

namespace kl::shell {

std::string key_refusal(std::string_view command) {
    return "Command " + std::string(command) + " refused: the call does not carry this run's bridge key";
}

bool runs_off_the_loop(std::string_view command) {
    const CommandSpec* spec = command_table().find(command);
    return spec && spec->runs_on == RunsOn::OffTheLoop;
}

bool split_shell_command(std::string_view command, std::string_view& plugin, std::string_view& op) {
    constexpr std::string_view kPrefix = "plugin:";
    // substr clamps, so a name shorter than the prefix simply fails the comparison.
    if (command.substr(0, kPrefix.size()) != kPrefix) return false;
    std::string_view rest = command.substr(kPrefix.size());
    size_t bar = rest.find('|');
    // The first '|' splits the name: "plugin:a|b|c" gives plugin "a" and op "b|c", while
    // "plugin:|x" and "plugin:a|" are refused.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return false;
    plugin = rest.substr(0, bar);
    op = rest.substr(bar + 1);
    return true;
}

void dispatch_bridge_call(const Bridge& bridge, const std::string* key, std::string_view command,
                          std::string_view body, ShellWindow* window, Responder respond, AnswerHead head) {
    if (!key || !bridge_key_matches(bridge.key, *key)) {
        respond(make_error(key_refusal(command)));
        return;
    }
    Json args = Json::object();
    if (!body.empty()) {
        // The depth is checked on the raw text before it is parsed.
        if (auto s = check_json_nesting(body); !s)
            return respond(make_error("Command " + std::string(command) + " refused: its arguments are " + s.error()));
        // Parsed without exceptions: bad text gives a discarded value instead of a throw.
        args = Json::parse(body, nullptr, false);
        if (args.is_discarded())
            return respond(make_error("Command " + std::string(command) + " refused: its arguments are not JSON"));
    }

    std::string_view plugin_name, op;
    if (split_shell_command(command, plugin_name, op)) {
        const Plugin* plugin = nullptr;
        // There is no break, so with two plugins of one name the last one is used.
        for (const auto& p : *bridge.plugins)
            if (p.name == plugin_name) plugin = &p;
        if (!plugin || !is_known_shell_command(plugin_name, op)) return respond(make_error(command_not_found(command)));
        // Without a window the permission check gets an empty label.
        std::string label = window ? window->label() : std::string();
        if (auto s = check_permission(*bridge.permissions, label, plugin_name, op); !s)
            return respond(std::move(s).take_error());
        PluginCall call{std::string(op), std::move(args), window, bridge.app, respond};
        // The plugin's false means an unknown op; true means it has taken over answering.
        if (!plugin->handle(call)) respond(make_error(command_not_found(command)));
        return;
    }

    Invocation inv{std::string(command), std::move(args), respond, std::move(head)};
    if (runs_off_the_loop(command)) {
        // std::function needs a copyable callable, so the invocation is moved into a shared
        // pointer that the lambda copies.
        auto shared = std::make_shared<Invocation>(std::move(inv));
        // The bridge lives as long as the shell; the thread holds the call.
        auto started = spawn_detached([&bridge, shared, respond, name = std::string(command)] {
            if (!bridge.invoke(std::move(*shared))) respond(make_error(command_not_found(name)));
        });
        // When no thread starts, the invocation never runs and the spawn error is the answer.
        if (!started) respond(std::move(started).take_error());
        return;
    }
    if (!bridge.invoke(std::move(inv))) respond(make_error(command_not_found(command)));
}

}  // namespace kl::shell
