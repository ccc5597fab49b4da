// The composition root: the set-up hook that builds the shared states every command is
// handed, and the command table it serves.
#pragma once

#include <filesystem>
#include <string>

#include "api/app.h"
#include "base/result.h"

namespace kl {

// The data folder: the local application-data folder and the identifier.
Result<std::filesystem::path> data_folder();

// The set-up hook: data folder (owned by this process from then on, see
// platform/data_folder.h; another owner's refusal ends it before anything in the folder
// is touched), the leftovers of killed processes, local database, shared states (the
// database, the scan slot, the player), audio output.
// Runs once on the event-loop thread; an error ends start-up.
Status setup_app(AppHandle& app);

// The shell's fatal message for a failed set-up hook.
[[noreturn]] void fail_setup(const std::string& error);

}  // namespace kl
