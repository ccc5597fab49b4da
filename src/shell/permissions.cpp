/*
 * Decides which shell commands a window may call, using a compiled-in table of plugins, their
 * operations and their default sets. A permission identifier is one of three things: a single
 * allow identifier, a plugin's default set (its prefix plus "default"), or core:default, which
 * stands for the default sets of all core plugins. expand turns any of these into allow
 * identifiers. check_permission builds the one identifier a command needs and looks for it in the
 * expansion of each capability that lists the window. validate_permissions uses the same expansion
 * to reject identifiers it cannot read.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <array>
#include <functional>

#include "config/app_config.h"

namespace kl::shell {

namespace {

struct PluginOps {
    std::string_view plugin;
    bool core;
    std::vector<std::string_view> ops;
    std::vector<std::string_view> default_ops;  // what the plugin's default set grants
};

const std::vector<PluginOps>& known_plugins() {
    // Allocated once and never destroyed, so the returned reference stays valid even during static
    // destruction. The non-core plugins have empty default sets, so "dialog:default" grants
    // nothing, and each dialog, process or updater operation must be granted by name.
    static const auto* plugins = new std::vector<PluginOps>{
        {"window", true,
         {"close", "minimize", "maximize", "unmaximize", "toggle_maximize", "start_dragging", "is_maximized",
          "is_minimized", "inner_size", "title"},
         {"is_maximized", "is_minimized", "inner_size", "title"}},
        {"app", true, {"version", "name", "identifier"}, {"version", "name", "identifier"}},
        {"event", true, {"listen", "unlisten"}, {"listen", "unlisten"}},
        {"path", true, {}, {}},
        {"webview", true, {}, {}},
        {"image", true, {}, {}},
        {"resources", true, {}, {}},
        {"menu", true, {}, {}},
        {"tray", true, {}, {}},
        {"dialog", false, {"message", "ask", "confirm", "open", "save"}, {}},
        {"process", false, {"exit", "restart"}, {}},
        {"updater", false, {"check", "download", "install", "download_and_install"}, {}},
    };
    return *plugins;
}

const PluginOps* find_plugin(std::string_view name) {
    for (const auto& p : known_plugins())
        if (p.plugin == name) return &p;
    return nullptr;
}

std::string prefix_of(const PluginOps& p) {
    return p.core ? "core:" + std::string(p.plugin) + ":" : std::string(p.plugin) + ":";
}

// For example, window with toggle_maximize gives "core:window:allow-toggle-maximize", and dialog
// with message gives "dialog:allow-message".
std::string allow_id(const PluginOps& p, std::string_view op) {
    std::string id = prefix_of(p) + "allow-";
    for (char c : op) id += c == '_' ? '-' : c;
    return id;
}

// Calls fn for every allow identifier the permission or set grants; false when unknown.
bool expand(std::string_view id, const std::function<void(const std::string&)>& fn) {
    // Recurses into "core:app:default" and the like, which always match in the loop below, so the
    // results of these calls are ignored.
    if (id == "core:default") {
        for (const auto& p : known_plugins())
            if (p.core) expand(prefix_of(p) + "default", fn);
        return true;
    }
    for (const auto& p : known_plugins()) {
        std::string prefix = prefix_of(p);
        if (id == prefix + "default") {
            for (auto op : p.default_ops) fn(allow_id(p, op));
            return true;
        }
        // A single allow identifier is known only when it names one of the plugin's listed
        // operations. For example, "core:window:allow-close" is known, but it is not part of
        // core:window:default.
        for (auto op : p.ops) {
            if (id == allow_id(p, op)) {
                fn(std::string(id));
                return true;
            }
        }
    }
    return false;
}

}  // namespace

PermissionTable configured_permissions() {
    Capability cap;
    cap.identifier = "main-capability";
    for (auto w : config::kCapabilityWindows) cap.windows.emplace_back(w);
    for (auto p : config::kCapabilityPermissions) cap.permissions.emplace_back(p);
    return PermissionTable{{std::move(cap)}};
}

// For a plugin outside the table, the identifier is built from the raw names, with no core: prefix
// and no change from underscores to dashes.
std::string required_permission(std::string_view plugin, std::string_view op) {
    if (const PluginOps* p = find_plugin(plugin)) return allow_id(*p, op);
    return std::string(plugin) + ":allow-" + std::string(op);
}

bool is_known_shell_command(std::string_view plugin, std::string_view op) {
    const PluginOps* p = find_plugin(plugin);
    return p && std::find(p->ops.begin(), p->ops.end(), op) != p->ops.end();
}

Status validate_permissions(const PermissionTable& table) {
    for (const auto& cap : table.capabilities) {
        for (const auto& id : cap.permissions) {
            if (!expand(id, [](const std::string&) {}))
                return make_error("capability `" + cap.identifier + "` names an unknown permission `" + id + "`");
        }
    }
    return {};
}

Status check_permission(const PermissionTable& table, std::string_view window_label, std::string_view plugin,
                        std::string_view op) {
    // Only capabilities that list the window are considered. Success comes from the first one
    // whose permissions, expanded again on every call, yield exactly the needed identifier.
    std::string needed = required_permission(plugin, op);
    for (const auto& cap : table.capabilities) {
        if (std::find(cap.windows.begin(), cap.windows.end(), window_label) == cap.windows.end()) continue;
        bool granted = false;
        for (const auto& id : cap.permissions) {
            expand(id, [&](const std::string& allow) { granted = granted || allow == needed; });
        }
        if (granted) return {};
    }
    return make_error(std::string(plugin) + "." + std::string(op) + " not allowed on window `" +
                      std::string(window_label) + "`: the permission `" + needed + "` is not granted");
}

}  // namespace kl::shell
