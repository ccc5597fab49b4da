#pragma once

#include <string_view>

namespace kl {

inline constexpr int kFatalExitStatus = 101;

// Writes the message to standard error and ends the process at once with status 101,
// as end_process does.
[[noreturn]] void fatal(std::string_view message);

}  // namespace kl
