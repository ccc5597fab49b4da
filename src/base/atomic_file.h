// Writing a file whole through a temporary file beside it, so that a reader never sees it
// half written and two writers never write one file at once.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace kl {

// Writes `data` as the whole content of `target`: first into a fresh temporary file
// beside it, then renamed over it. With `replace` false an existing target is kept and
// the error says so (of kind AlreadyExists).
Status write_file_atomically(const std::filesystem::path& target, const std::string& data, bool replace);

}  // namespace kl
