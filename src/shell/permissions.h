// Permissions of the page: which shell commands ("plugin:NAME|op") a window may call.
// The application's own commands are not subject to them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kl::shell {

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;      // window labels it applies to
    std::vector<std::string> permissions;  // identifiers, sets expanded when checked
};

struct PermissionTable {
    std::vector<Capability> capabilities;
};

// The capability of the compiled-in configuration.
PermissionTable configured_permissions();

// The permission a shell command needs: "dialog:allow-message",
// "core:window:allow-toggle-maximize" (core plugins carry the "core:" prefix).
std::string required_permission(std::string_view plugin, std::string_view op);

// Every identifier of the table names a known permission or set.
Status validate_permissions(const PermissionTable& table);

// Success when a capability of the window grants the command's permission; otherwise
// the refusal text.
Status check_permission(const PermissionTable& table, std::string_view window_label, std::string_view plugin,
                        std::string_view op);

// Whether the shell has a command of that name at all (known plugin and operation).
bool is_known_shell_command(std::string_view plugin, std::string_view op);

}  // namespace kl::shell
