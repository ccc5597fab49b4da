// The updater plugin: the page's door to the update service.
//   "plugin:updater|check": the offered update {currentVersion, version, body, date}
//     (body and date null when the release gives none), or null when this build is the newest.
//   "plugin:updater|download_and_install": downloads, verifies and installs the update
//     the latest check offered, then answers null. Its reports reach the page before the
//     answer as events kUpdateDownloadEvent: {"event":"Started","data":{"contentLength":N}}
//     (no contentLength when the server gave none), {"event":"Progress","data":{"chunkLength":N}},
//     {"event":"Finished"}.
// Both run on threads of their own; the window's thread never waits for the network.
#pragma once

#include <string>

#include "shell/bridge.h"
#include "shell/update_service.h"

namespace kl::shell {

inline constexpr const char* kUpdateDownloadEvent = "update-download-progress";

// This build's platform target, as the release endpoint names it ("linux-x86_64").
std::string update_target();

// The configured endpoint and key, this build's target and version, the system's CA
// store and the running executable.
UpdateSettings shipped_update_settings();

Plugin updater_plugin(UpdateSettings settings);

}  // namespace kl::shell
