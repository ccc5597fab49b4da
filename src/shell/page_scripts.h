// Scripts the shell adds to every page of the window at document start.
#pragma once

#include <string>
#include <string_view>

namespace kl::shell {

// The request path under which the page reaches the command bridge.
inline constexpr std::string_view kBridgePath = "/ipc/";
inline constexpr const char* kBridgeKeyHeader = "Kestralune-Bridge-Key";

// window.__KESTRALUNE__: invoke(cmd, args[, {onPiece}]) -> Promise, listen(event, handler)
// -> unlisten; the shell calls _deliver(event, payloadText) and _piece(callId, text).
// The key lives in the script's closure only.
std::string bridge_script(std::string_view key);

// The dialog plugin's script: alert becomes a native message box, confirm a native
// confirmation (which the permissions may refuse).
std::string dialog_plugin_script();

}  // namespace kl::shell
