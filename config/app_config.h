// The compiled-in application configuration: identity, the one window, self-update
// settings and the permissions of the page. Nothing here is read from disk.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kl::config {

inline constexpr const char* kIdentifier = "com.kestralune.app";
inline constexpr const char* kProductName = "Kestralune";
inline constexpr const char* kVersion = "2.1.20";

// The one window, created when the event loop starts.
struct WindowConfig {
    std::string_view label;
    std::string_view start_page;  // path in the embedded assets
    std::string_view title;
    int width, height;          // logical pixels
    int min_width, min_height;  // no maximum size
    bool centred;
    bool decorations;  // off: the page draws its own title bar
    bool shadow;
    bool resizable, maximizable, minimizable, closable;
    bool visible, focused, focusable;
    bool maximized, fullscreen, always_on_top, always_on_bottom, skip_taskbar, transparent, content_protected;
    bool drag_and_drop;  // folders dropped on the window reach the page as events
    bool devtools;
    bool zoom_hotkeys;
    bool incognito;  // off: local storage persists between runs
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .start_page = "/index.html",
    .title = "Kestralune",
    .width = 1100,
    .height = 650,
    .min_width = 950,
    .min_height = 650,
    .centred = true,
    .decorations = false,
    .shadow = true,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .visible = true,
    .focused = true,
    .focusable = true,
    .maximized = false,
    .fullscreen = false,
    .always_on_top = false,
    .always_on_bottom = false,
    .skip_taskbar = false,
    .transparent = false,
    .content_protected = false,
    .drag_and_drop = true,
    .devtools = false,
    .zoom_hotkeys = false,
    .incognito = false,
};

// The scheme the embedded assets and the command bridge are served from.
inline constexpr const char* kAssetScheme = "kestralune";
inline constexpr const char* kAssetHost = "localhost";

// Self-update. The update service replaces {{target}} and {{current_version}}.
struct UpdaterConfig {
    bool active;
    std::string_view endpoint;
    // Base64 of a two-line public-key file of a detached-signature scheme (a comment
    // line naming the key, then the key line). Public by nature; the signing key is
    // kept by whoever publishes releases.
    std::string_view pubkey;
    // What an update endpoint can make the application install or wait for: the largest
    // package, the longest check, and the longest download: the time this many bytes a
    // second take for the package's declared size (for the largest package when the size
    // is not declared), and never less than the floor.
    uint64_t max_package_bytes;
    int check_seconds;
    int download_floor_seconds;
    uint64_t download_min_bytes_per_second;
};

inline constexpr UpdaterConfig kUpdater{
    .active = true,
    .endpoint = "https://releases.kestralune.app/update/{{target}}/{{current_version}}",
    .pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTk4QjU1MTlGN0NCRDhBMgpSV1NpMk12M0dWV0w2ZjR1OXNSdmxF"
              "VWJrWGVlWTZCVUJnWTUrbEQydHdpd1FSTkF6Sk9mTFlnNgo=",
    .max_package_bytes = 512u << 20,
    .check_seconds = 30,
    .download_floor_seconds = 120,
    .download_min_bytes_per_second = 64u << 10,
};

// The one capability: what the page in the window "main" may ask of the shell.
// The application's own commands need no permission.
inline constexpr std::array<std::string_view, 1> kCapabilityWindows{"main"};
inline constexpr std::array<std::string_view, 16> kCapabilityPermissions{
    "core:default",
    "core:window:allow-close",
    "core:window:allow-minimize",
    "core:window:allow-maximize",
    "core:window:allow-toggle-maximize",
    "core:window:allow-start-dragging",
    "dialog:allow-message",
    "dialog:allow-ask",  // the yes/no question before the fingerprint cache is cleared
    "dialog:allow-open",
    "dialog:allow-save",
    "process:allow-exit",
    "process:allow-restart",
    "updater:allow-check",
    "updater:allow-download",
    "updater:allow-install",
    "updater:allow-download-and-install",
};

}  // namespace kl::config
