#pragma once

#include "lib/app.h"
#include "lib/result.h"

namespace kl {

// The set-up hook: data folder, local database, shared states, audio output.
// Runs once on the event-loop thread; an error ends start-up.
Status setup_app(AppHandle& app);

// The shell's fatal message for a failed set-up hook.
[[noreturn]] void fail_setup(const std::string& error);

}  // namespace kl
