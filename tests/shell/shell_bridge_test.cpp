// The command bridge: its key, and what reaches the dispatcher and the plugins.
#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/bridge.h"
#include "shell/bridge_key.h"
#include "shell/page_scripts.h"
#include "shell/permissions.h"
#include "shell/test_window.h"

namespace kl::shell {
namespace {

TEST(BridgeKey, Z85MatchesTheReferenceVectorAndRefusesPartialGroups) {
    // Z85 turns each 4-byte group into 5 characters, so these 8 bytes give 10 characters.
    const uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(*z85_encode(hello), "HelloWorld");
    const uint8_t zeros[4] = {0, 0, 0, 0};
    const uint8_t ones[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(*z85_encode(zeros), "00000");
    EXPECT_EQ(*z85_encode(ones), "%nSc0");
    const uint8_t three[3] = {1, 2, 3};
    // Three bytes are not a whole 4-byte group, so encoding fails instead of padding.
    EXPECT_FALSE(z85_encode(three).ok());
}

TEST(BridgeKey, EveryDrawIsTwentyZ85CharactersAndNew) {
    // libsodium must be initialised before its random functions are used. sodium_init returns 0 or
    // 1 on success and -1 on failure.
    ASSERT_GE(sodium_init(), 0);
    // The 85 Z85 characters: any key character outside this set would not be Z85.
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::set<std::string> seen;
    // 200 draws with no repeat. At 20 Z85 characters, which is 16 bytes, a repeat means the draws
    // are not fresh.
    for (int i = 0; i < 200; ++i) {
        std::string key = draw_bridge_key();
        ASSERT_EQ(key.size(), kBridgeKeyChars);
        EXPECT_EQ(key.find_first_not_of(alphabet), std::string::npos) << key;
        EXPECT_TRUE(seen.insert(key).second) << "a key came twice: " << key;
    }
}

TEST(BridgeKey, OnlyTheExactKeyMatches) {
    const std::string key = "Hx0.Zz9-Aa1:Bb2+Cc3^";
    ASSERT_EQ(key.size(), kBridgeKeyChars);
    EXPECT_TRUE(bridge_key_matches(key, key));
    // A prefix, a longer string, a change in letter case at the start, and a different last
    // character are all refused.
    const std::string wrong[] = {"", "H", key.substr(0, 19), key + "x", "hx0.Zz9-Aa1:Bb2+Cc3^", "Hx0.Zz9-Aa1:Bb2+Cc3!"};
    for (const auto& w : wrong) EXPECT_FALSE(bridge_key_matches(key, w)) << w;
    // An empty expected key matches nothing, not even an empty presented key.
    EXPECT_FALSE(bridge_key_matches("", "")) << "an empty expected key never opens the bridge";
}

TEST(BridgeScript, CarriesTheKeyAsAStringLiteralAndTheBridgeAddress) {
    std::string script = bridge_script("Hx0.Zz9-Aa1:Bb2+Cc3^");
    EXPECT_NE(script.find("const KEY = \"Hx0.Zz9-Aa1:Bb2+Cc3^\";"), std::string::npos);
    EXPECT_NE(script.find("\"kestralune://localhost/ipc/\""), std::string::npos);
    EXPECT_NE(script.find("\"Kestralune-Bridge-Key\""), std::string::npos);
    // No '@' may be left in the generated script.
    EXPECT_EQ(script.find('@'), std::string::npos) << "a placeholder was left in the script";
}

// A bridge over a recording dispatcher and a recording plugin.
struct Harness {
    // The bridge below keeps raw pointers to these members, and the lambdas capture this. A
    // Harness therefore must stay where it was built and never be copied or moved.
    std::vector<std::string> invoked;   // names that reached the dispatcher
    std::vector<std::string> plugin_ops;  // operations that reached the plugin
    std::optional<Json> last_args;
    std::vector<Plugin> plugins;
    PermissionTable permissions = configured_permissions();
    AppHandle app;
    Bridge bridge;

    Harness() {
        Plugin dialog;
        dialog.name = "dialog";
        // The dialog plugin records each operation and its arguments and answers null.
        dialog.handle = [this](PluginCall& call) {
            plugin_ops.push_back(call.op);
            last_args = call.args;
            call.respond(Answer::null());
            return true;
        };
        plugins.push_back(std::move(dialog));
        bridge.key = "Hx0.Zz9-Aa1:Bb2+Cc3^";
        bridge.permissions = &permissions;
        bridge.plugins = &plugins;
        bridge.app = &app;
        // The dispatcher knows just two commands. Returning false for any other name is what the
        // bridge reports as "Command … not found".
        bridge.invoke = [this](Invocation inv) {
            if (inv.name != "get_system_threads" && inv.name != "read_json_log") return false;
            invoked.push_back(inv.name);
            last_args = inv.args;
            inv.respond(Answer::json("\"ran\""));
            return true;
        };
    }

    // A null key means the call carried no key at all. The window label is what permissions are
    // checked against.
    Result<Answer> call(const std::string* key, std::string_view cmd, std::string_view body,
                        const std::string& window = "main") {
        TestWindow w;
        w.l = window;
        std::optional<Result<Answer>> answer;
        // Each call must produce exactly one answer. A missing answer becomes an error, so the
        // tests fail instead of crashing.
        int answers = 0;
        dispatch_bridge_call(bridge, key, cmd, body, &w, [&](Result<Answer> r) {
            ++answers;
            answer.emplace(std::move(r));
        });
        EXPECT_EQ(answers, 1) << cmd;
        return answer ? std::move(*answer) : Result<Answer>(make_error("no answer"));
    }
};

TEST(Bridge, CallsWithoutTheKeyOrWithAWrongOneNeverReachABody) {
    Harness h;
    const std::string wrong = "Hx0.Zz9-Aa1:Bb2+Cc3!";
    const std::string empty;
    // No key, an empty key and a wrong key, each tried on a known command, a plugin command and an
    // unknown name. Every pair gets the same refusal, so the key is checked before any name
    // lookup.
    for (const std::string* key : {static_cast<const std::string*>(nullptr), &empty, &wrong}) {
        for (std::string_view cmd : {"get_system_threads", "plugin:dialog|message", "no_such_command"}) {
            auto r = h.call(key, cmd, R"({"message":"x"})");
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "Command " + std::string(cmd) + " refused: the call does not carry this run's bridge key");
        }
    }
    EXPECT_TRUE(h.invoked.empty());
    EXPECT_TRUE(h.plugin_ops.empty());
}

TEST(Bridge, RoutesKeyedCallsToTheDispatcherOrThePermittedPlugin) {
    Harness h;
    const std::string key = h.bridge.key;

    // An empty body reaches the dispatcher as an empty JSON object.
    auto r = h.call(&key, "get_system_threads", "");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body, "\"ran\"");
    EXPECT_EQ(*h.last_args, Json::object()) << "no body means no arguments";

    r = h.call(&key, "read_json_log", R"({"path":"/tmp/x.json"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*h.last_args)["path"], "/tmp/x.json");

    r = h.call(&key, "unknown_here", "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Command unknown_here not found");

    r = h.call(&key, "get_system_threads", "{not json");
    EXPECT_EQ(r.error(), "Command get_system_threads refused: its arguments are not JSON");
    // Arguments nested past the limit are refused before they are parsed; the bridge goes on.
    const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    for (std::string_view cmd : {"read_json_log", "plugin:dialog|message"}) {
        r = h.call(&key, cmd, deep);
        EXPECT_EQ(r.error(), "Command " + std::string(cmd) + " refused: its arguments are nested deeper than 256 levels");
    }
    EXPECT_EQ(h.invoked, (std::vector<std::string>{"get_system_threads", "read_json_log"}));

    // Shell commands: permitted ones reach the plugin, others are refused or unknown.
    EXPECT_TRUE(h.call(&key, "plugin:dialog|message", R"({"message":"hi"})").ok());
    EXPECT_TRUE(h.call(&key, "plugin:dialog|open", "{}").ok());
    // dialog.confirm is not granted on the main window, so it is refused with the permission name.
    r = h.call(&key, "plugin:dialog|confirm", R"({"message":"sure?"})");
    EXPECT_EQ(r.error(),
              "dialog.confirm not allowed on window `main`: the permission `dialog:allow-confirm` is not granted");
    // The same permitted call from a window labelled "other" is refused, because that label has no
    // capability.
    r = h.call(&key, "plugin:dialog|message", R"({"message":"hi"})", "other");
    EXPECT_FALSE(r.ok()) << "a window without a capability holds no permission";
    EXPECT_EQ(h.call(&key, "plugin:dialog|explode", "{}").error(), "Command plugin:dialog|explode not found");
    EXPECT_EQ(h.call(&key, "plugin:nope|message", "{}").error(), "Command plugin:nope|message not found");
    EXPECT_EQ(h.call(&key, "plugin:dialog", "{}").error(), "Command plugin:dialog not found");
    // Only the two permitted operations reached the plugin.
    EXPECT_EQ(h.plugin_ops, (std::vector<std::string>{"message", "open"}));
}

TEST(Bridge, ShellCommandNamesSplitIntoPluginAndOperation) {
    struct Case {
        const char* name;
        bool ok;
        const char* plugin;
        const char* op;
    } cases[] = {
        {"plugin:dialog|message", true, "dialog", "message"},
        {"plugin:window|toggle_maximize", true, "window", "toggle_maximize"},
        {"plugin:dialog|", false, "", ""},
        {"plugin:|message", false, "", ""},
        {"plugin:dialog", false, "", ""},
        {"dialog|message", false, "", ""},
        {"Plugin:dialog|message", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string_view plugin, op;
        EXPECT_EQ(split_shell_command(c.name, plugin, op), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(plugin, c.plugin);
            EXPECT_EQ(op, c.op);
        }
    }
}

}  // namespace
}  // namespace kl::shell
