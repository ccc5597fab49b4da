// Where the running executable was when the process started. Read once: after an
// update has replaced the file, the kernel names the running image as deleted, and a
// restart must start the file now at that path.
#pragma once

#include <string>

#include "base/result.h"

namespace kl::shell {

// The first call reads /proc/self/exe; every later call answers the same.
const Result<std::string>& running_executable();

}  // namespace kl::shell
