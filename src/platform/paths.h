// Per-user folders: the local application-data folder and the Desktop.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace kl {

// XDG data home (for example ~/.local/share).
Result<std::filesystem::path> local_app_data_dir();
// The XDG Desktop folder, or $HOME/Desktop when none is configured. GLib's lookup is not
// safe from several threads at once: look it up once, on one thread (the set-up hook).
Result<std::filesystem::path> desktop_dir();

}  // namespace kl
