// What the page in the window may ask of the shell.
#include <gtest/gtest.h>

#include "shell/permissions.h"

namespace kl::shell {
namespace {

// Validation must pass before any pair is checked. Each listed pair, asked for window "main", must
// give the expected outcome. The same pair asked for "second" must always be refused, so every
// grant depends on the window label and not only on the plugin and op.
TEST(Permissions, TheConfiguredCapabilityGrantsExactlyWhatThePageUses) {
    PermissionTable table = configured_permissions();
    ASSERT_TRUE(validate_permissions(table).ok());
    struct Case {
        const char* plugin;
        const char* op;
        bool allowed;
    } cases[] = {
        {"window", "close", true},           {"window", "minimize", true},
        {"window", "maximize", true},        {"window", "toggle_maximize", true},
        {"window", "start_dragging", true},  {"window", "is_maximized", true},   // core:default
        {"window", "inner_size", true},      {"window", "title", true},
        {"window", "unmaximize", false},     {"app", "version", true},
        {"event", "listen", true},           {"dialog", "message", true},
        {"dialog", "open", true},            {"dialog", "save", true},
        {"dialog", "confirm", false},        {"dialog", "ask", true},
        {"process", "exit", true},           {"process", "restart", true},
        {"updater", "check", true},          {"updater", "download", true},
        {"updater", "install", true},        {"updater", "download_and_install", true},
    };
    for (const Case& c : cases) {
        Status s = check_permission(table, "main", c.plugin, c.op);
        // The error text is streamed only on refusal, so an unexpected denial shows its reason
        // next to the plugin|op pair.
        EXPECT_EQ(s.ok(), c.allowed) << c.plugin << "|" << c.op << ": " << (s.ok() ? "" : s.error());
        EXPECT_FALSE(check_permission(table, "second", c.plugin, c.op).ok()) << "only the window main holds them";
    }
}

TEST(Permissions, RequiredIdentifiersAndUnknownNames) {
    EXPECT_EQ(required_permission("dialog", "message"), "dialog:allow-message");
    // The expected identifiers show the pattern: window ops get a "core:" prefix, and underscores
    // in the op become hyphens, so "toggle_maximize" maps to "core:window:allow-toggle-maximize".
    EXPECT_EQ(required_permission("window", "toggle_maximize"), "core:window:allow-toggle-maximize");
    EXPECT_EQ(required_permission("updater", "download_and_install"), "updater:allow-download-and-install");

    PermissionTable table = configured_permissions();
    // Adding a name outside the known set to the first capability must make validation fail, with
    // both the capability and the permission named in the message.
    table.capabilities[0].permissions.push_back("dialog:allow-everything");
    Status s = validate_permissions(table);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "capability `main-capability` names an unknown permission `dialog:allow-everything`");

    // Being a known command is separate from being granted: "dialog confirm" is known here
    // although the configured table denies it.
    EXPECT_TRUE(is_known_shell_command("dialog", "confirm"));
    EXPECT_FALSE(is_known_shell_command("dialog", "format_disk"));
    EXPECT_FALSE(is_known_shell_command("shell", "execute"));
}

}  // namespace
}  // namespace kl::shell
